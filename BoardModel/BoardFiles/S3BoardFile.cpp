/*
 * Handles the S3 save table from board file to report. ApplyS3SaveSection stores the platform
 * switches and table layouts, and the create step may override the layout with its own arguments
 * before the table is made. One parser serves the section, the argument check and the step, so all
 * three apply the same layout rules. ReportS3Save finally shows the shared record and the SMM
 * messages received.
 */
#include "BoardFiles/S3BoardFile.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/ScriptContext.h"
#include "Guid/S3Save.h"
#include "Text/Hex.h"

namespace {
// Covers From up to but not including To, cut off at the end of the data: for 20 bytes, the range
// 16 to 32 prints four, and for 16 or fewer it prints nothing.
std::string HexBytes(const std::vector<uint8_t> &Bytes, size_t From, size_t To) {
  std::string Out;
  for (size_t Index = From; Index < To && Index < Bytes.size(); Index++)
    Out += (Index > From ? " " : "") + HexDigits(Bytes[Index], 2);
  return Out;
}

// Takes the starting layout by value and returns it with the given keys replaced, so a step that
// names only `size` keeps the board's signature and offsets. The checks run on the merged result,
// so a smaller size can make an inherited offset invalid.
S3TableSpec ParseTable(const BoardFileReader &R, const YAML::Node &N, S3TableSpec Desc) {
  R.Keys(N, "S3 save table", {"signature", "size", "boundary-offset", "boundary-marker", "end-offset"});
  if (const YAML::Node S = N["signature"]) {
    // Four characters that do not begin with a digit are taken as the signature's bytes in memory
    // order; "ABCD" becomes 0x44434241 on a little-endian host. The digit test lets a
    // four-character number such as 0x12 reach the number parser.
    if (S.IsScalar() && S.Scalar().size() == 4 && !std::isdigit(static_cast<unsigned char>(S.Scalar()[0]))) {
      std::memcpy(&Desc.Signature, S.Scalar().data(), 4);
    } else {
      Desc.Signature = uint32_t(R.Number(S, "signature", 0xFFFFFFFF));
    }
  }
  if (N["size"]) Desc.Size = R.Number(N["size"], "size", 1 << 20);
  if (N["boundary-offset"]) Desc.BoundaryOffset = R.Number(N["boundary-offset"], "boundary-offset");
  if (N["boundary-marker"])
    Desc.BoundaryMarker = uint32_t(R.Number(N["boundary-marker"], "boundary-marker", 0xFFFFFFFF));
  if (N["end-offset"]) Desc.EndOffset = R.Number(N["end-offset"], "end-offset");
  // Must come before the marker checks: with at least 48 bytes, the subtractions Size - 4 and Size
  // - 2 below cannot wrap. A table of 0x40 bytes then allows a boundary marker up to 0x3C and an
  // end marker up to 0x3E.
  if (Desc.Size < sizeof(S3_SAVE_TABLE_HEADER)) R.Fail(N, "an S3 save table holds at least its 48-byte header");
  // Compared without adding to the offsets, which could wrap past 2^64 and
  // place a marker before the table.
  if (Desc.BoundaryOffset > Desc.Size - 4 || Desc.EndOffset > Desc.Size - 2)
    R.Fail(N, "the boundary marker (4 bytes at " + Hex(Desc.BoundaryOffset) + ") and the end marker (2 bytes at " +
                  Hex(Desc.EndOffset) + ") must lie inside the table of " + Hex(Desc.Size) + " bytes");
  // A marker over the two offsets would change where they point.
  if (Desc.BoundaryOffset + 4 > offsetof(S3_SAVE_TABLE_HEADER, BoundaryOffset) &&
      Desc.BoundaryOffset < sizeof(S3_SAVE_TABLE_HEADER))
    R.Fail(N, "the boundary marker must not overlap the header's BoundaryOffset and EndOffset");
  return Desc;
}
} // namespace

void ApplyS3SaveSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "s3-save",
         {"smm-communication", "comm-buffer", "ready-to-lock-at-load", "record-before-load", "table-at-load", "table"});
  S3Platform &S = B.S3;
  if (N["smm-communication"]) S.SmmCommunication = R.Flag(N["smm-communication"], "smm-communication");
  if (N["comm-buffer"]) S.CommBuffer = R.Flag(N["comm-buffer"], "comm-buffer");
  if (N["ready-to-lock-at-load"]) S.ReadyToLockAtLoad = R.Flag(N["ready-to-lock-at-load"], "ready-to-lock-at-load");
  if (N["record-before-load"]) S.RecordBeforeLoad = R.Flag(N["record-before-load"], "record-before-load");
  // Both tables start from the built-in defaults, so `table-at-load` takes nothing over from
  // `table`.
  if (N["table"]) S.Table = ParseTable(R, N["table"], S3TableSpec{});
  if (N["table-at-load"]) {
    // `record-before-load` has already been read above, so this test sees the section's own
    // setting wherever the key stands in the file.
    if (!S.RecordBeforeLoad) R.Fail(N["table-at-load"], "table-at-load needs record-before-load: true");
    S.TableAtLoad = ParseTable(R, N["table-at-load"], S3TableSpec{});
  }
}

void SmmReadyToLockStep(ScriptContext &C, const ScriptStep &) { C.Target.S3.InstallReadyToLock(C.Target.Dxe()); }

// Parses the arguments only for the errors this can raise and drops the result. It starts from the
// same board layout as the step itself, so the `s3-save` section must be applied first for the two
// to agree.
void CheckCreateS3TableStep(const BoardFileReader &R, const ScriptStep &Step, const Board &Target) {
  if (Step.Arguments && !Step.Arguments.IsNull()) ParseTable(R, Step.Arguments, Target.S3.Table);
}

void CreateS3TableStep(ScriptContext &C, const ScriptStep &Step) {
  S3TableSpec Desc = C.Target.S3.Table;
  // A step without arguments uses the board's layout unchanged.
  if (Step.Arguments && !Step.Arguments.IsNull()) {
    BoardFileReader R(C.File.Path);
    Desc = ParseTable(R, Step.Arguments, Desc);
  }
  // A driver whose record could not be created or published leaves the
  // creator nothing to fill: the boot goes on without a table.
  if (C.Target.DxePcd.Has(S3Platform::kRecordToken) && C.Target.DxePcd.Peek(S3Platform::kRecordToken) == 0) {
    // Reached only when the token exists and holds 0. If the database lacks the token altogether,
    // CreateTable is still called.
    C.Target.Log.Add("platform S3 table creator finds no shared record and creates no table");
    return;
  }
  C.Target.S3.CreateTable(C.Target.Dxe(), C.Target.DxePcd, *C.Modules.Dxe, Desc);
}

void ReportS3Save(ScriptContext &C) {
  const std::string Section = "S3 save";
  // A missing token and a stored 0 both count as no record, which also keeps address 0 from being
  // loaded below.
  uint64_t Record = C.Target.DxePcd.Has(S3Platform::kRecordToken) ? C.Target.DxePcd.Peek(S3Platform::kRecordToken) : 0;
  C.Out.AddFlag(Section, "shared record", Record != 0, "present", "none");
  if (Record) {
    // A copy taken from the module's memory at report time, so these two flags show the record's
    // final state.
    ORV_S3_LIB_PRIVATE_DATA R = C.Modules.Dxe->Mem().Load<ORV_S3_LIB_PRIVATE_DATA>(Record);
    C.Out.AddNumber(Section, "BootScriptLocked", R.BootScriptLocked);
    C.Out.AddNumber(Section, "TableClosed", R.TableClosed);
  }
  const auto &Messages = C.Target.S3.Messages();
  C.Out.AddNumber(Section, "SMM messages received", Messages.size());
  for (size_t Index = 0; Index < Messages.size(); Index++) {
    const SmmMessage &M = Messages[Index];
    std::string Key = "SMM message " + std::to_string(Index + 1);
    C.Out.AddValue(Section, Key,
                   M.HeaderGuid + ", size " + std::to_string(M.Size) + ", length " + std::to_string(M.MessageLength) +
                       ", command " + std::to_string(M.Command) + ", record " +
                       (M.PrivateDataIsRecord ? "shared" : "unknown"),
                   JsonRecord({{"header", JsonString(M.HeaderGuid)},
                               {"size", JsonNumber(M.Size)},
                               {"length", JsonNumber(M.MessageLength)},
                               {"command", JsonNumber(M.Command)},
                               {"record", JsonString(M.PrivateDataIsRecord ? "shared" : "unknown")}}));
    std::vector<std::string> Bytes;
    // The same range as the text from HexBytes below, with the same cut at the end of a short
    // message, so text and JSON list the same bytes.
    for (size_t Byte = 16; Byte < 32 && Byte < M.Bytes.size(); Byte++)
      Bytes.push_back(JsonNumber(M.Bytes[Byte]));
    C.Out.AddValue(Section, Key + " bytes 16-31", HexBytes(M.Bytes, 16, 32), JsonArray(Bytes));
    // The record's fields mean something only if the message pointed to the shared record. They
    // come from the stored message, not from the record loaded above, so the two can differ. A
    // missing end marker is left out of the text and is null in JSON.
    if (M.PrivateDataIsRecord)
      C.Out.AddValue(Section, Key + " saw",
                     "locked " + std::to_string(M.BootScriptLocked) + ", closed " + std::to_string(M.TableClosed) +
                         ", table " + M.Table + (M.EndMarker ? ", end marker " + Hex(*M.EndMarker) : ""),
                     JsonRecord({{"locked", JsonNumber(M.BootScriptLocked)},
                                 {"closed", JsonNumber(M.TableClosed)},
                                 {"table", JsonString(M.Table)},
                                 {"end marker", M.EndMarker ? JsonNumber(*M.EndMarker) : "null"}}));
  }
}
