/*
 * Counts which basic blocks of an image ran and reports it as lcov text, a summary, policy
 * shortfalls or one byte per block. Attach finds or builds an image record, cuts its functions
 * into blocks and hands the platform the record's Runs to count in; FromRuns builds the same
 * records from saved files instead. Everything downstream reads Runs by RVA at the first byte of a
 * block, function or line row. Excuse marks blocks, and the tallies, tracefile and shortfalls read
 * those marks, so it has to run before them to have an effect.
 */
#include "Debugging/Coverage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Code/Disassembler.h"
#include "Image/PeFile.h"
#include "Text/Hex.h"

namespace {
// An image or function with no counted blocks gives 0.0% instead of dividing by zero; 3 of 8 gives
// "3 of 8 (37.5%)".
std::string Percent(size_t Hit, size_t Total) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%zu of %zu (%.1f%%)", Hit, Total, Total == 0 ? 0.0 : 100.0 * Hit / Total);
  return Text;
}
} // namespace

// The predicate also does the work: it takes the counters away from the platform just before its
// pointer leaves the list. A platform that isn't recorded is left as it is, and the counts
// gathered so far stay in the image.
void Coverage::Detach(const EmulatedPlatform &Platform) {
  for (auto &I : Images)
    std::erase_if(I->Platforms, [&](EmulatedPlatform *P) {
      if (P != &Platform) return false;
      P->CountRuns(nullptr);
      return true;
    });
}

void Coverage::Detach() {
  for (auto &I : Images) {
    for (EmulatedPlatform *P : I->Platforms)
      P->CountRuns(nullptr);
    // Only the list of platforms is emptied; the images and their runs remain for SaveRuns and the
    // reports.
    I->Platforms.clear();
  }
}

Coverage::Image &Coverage::Add(const LoadedImage &Loaded, CpuMode Mode, const std::string &ImagePath) {
  std::optional<DebugCompanion> Companion = DebugCompanion::ForImage(ImagePath);
  // This and the block search come before the push into Images, so an exception from either leaves
  // no half-built record behind.
  if (!Companion)
    throw ImageError(ImagePath + ": coverage needs the debug companion " + DebugCompanion::PathFor(ImagePath));
  auto I = std::make_unique<Image>();
  I->Name = Loaded.Name;
  I->Path = std::filesystem::absolute(ImagePath).string();
  I->ImageBase = Loaded.ImageBase;
  I->Companion = std::move(*Companion);
  // Runs is indexed by RVA, so it also spans any gap between the image base and the first mapped
  // byte. With a base of 0x1000, a map start of 0x1200 and 0x800 bytes it gets 0xA00 entries.
  I->Runs.assign(Loaded.MapStart - Loaded.ImageBase + Loaded.Bytes.size(), 0);
  // Needs ImageBase and Companion already set, since it turns the companion's RVAs into addresses
  // and looks up source lines.
  FindBlocks(*I, Loaded.Bytes, Loaded.MapStart, Mode);
  // The record lives behind a unique_ptr, so the returned reference and the address of its Runs
  // stay valid when Images grows.
  Images.push_back(std::move(I));
  return *Images.back();
}

void Coverage::Attach(EmulatedPlatform &Platform, const std::string &ImagePath) {
  const LoadedImage &Loaded = Platform.Image();
  const std::string Path = std::filesystem::absolute(ImagePath).string();
  // Records are matched by absolute path, so two spellings of a relative path from different
  // directories still share one record when they lead to the same absolute text.
  auto Found = std::find_if(Images.begin(), Images.end(), [&](const auto &I) { return I->Path == Path; });
  Image &I = Found != Images.end() ? **Found : Add(Loaded, Platform.ProcessorMode(), ImagePath);
  // A reused record indexes its counters by the first image's layout. A different name or extent
  // would count into the wrong entries, so it is refused before the platform gets the counters.
  if (I.Name != Loaded.Name || I.Runs.size() != Loaded.MapStart - Loaded.ImageBase + Loaded.Bytes.size())
    throw ImageError(ImagePath + ": not the image its coverage was first recorded of");
  Platform.CountRuns(&I.Runs);
  I.Platforms.push_back(&Platform);
}

// The counts are added to the file and not cleared here, so a second call without ClearRuns
// between adds the same runs again.
void Coverage::SaveRuns(const std::string &Dir) const {
  std::filesystem::create_directories(Dir);
  for (const auto &I : Images) {
    // "path\n" then "rva count" lines; locked while read and rewritten.
    std::string Path = Dir + "/" + I->Name + ".runs";
    // Opened without truncating, because the lock isn't held yet and another process may still be
    // adding its counts to the file.
    int Fd = open(Path.c_str(), O_RDWR | O_CREAT, 0644);
    if (Fd < 0) throw BoardError("cannot write the coverage runs " + Path);
    flock(Fd, LOCK_EX);
    std::string Text;
    char Buffer[65536];
    for (ssize_t Got; (Got = read(Fd, Buffer, sizeof Buffer)) > 0;)
      Text.append(Buffer, size_t(Got));
    // The map merges both sources and keeps the output ordered by RVA. A file line "16 3" and 2
    // runs here at RVA 16 become "16 5".
    std::map<uint64_t, uint64_t> Runs;
    std::istringstream In(Text);
    std::string First;
    // Skips the path line, which is written anew from this record; in a file just created it reads
    // nothing and no counts follow.
    std::getline(In, First);
    for (uint64_t Rva, Count; In >> Rva >> Count;)
      Runs[Rva] += Count;
    for (size_t Rva = 0; Rva < I->Runs.size(); Rva++)
      if (I->Runs[Rva] != 0) Runs[Rva] += I->Runs[Rva];
    std::string Out = I->Path + "\n";
    for (const auto &[Rva, Count] : Runs)
      Out += std::to_string(Rva) + " " + std::to_string(Count) + "\n";
    // The reads left the file offset at the end, hence the write at an explicit 0. Truncating
    // first leaves no tail of the old text if the new one is shorter.
    bool Written = ftruncate(Fd, 0) == 0 && pwrite(Fd, Out.data(), Out.size(), 0) == ssize_t(Out.size());
    // Closing also gives up the lock, and it comes before the throw so that a failed write doesn't
    // keep the descriptor open.
    close(Fd);
    if (!Written) throw BoardError("cannot write the coverage runs " + Path);
  }
}

Coverage Coverage::FromRuns(const std::string &Dir) {
  Coverage All;
  std::vector<std::filesystem::path> Files;
  if (!std::filesystem::is_directory(Dir)) return All; // no boot recorded anything
  for (const auto &Entry : std::filesystem::directory_iterator(Dir))
    if (Entry.path().extension() == ".runs") Files.push_back(Entry.path());
  // Directory order is unspecified; sorting makes the order of the images, and so of the reports,
  // repeatable.
  std::sort(Files.begin(), Files.end());
  for (const auto &File : Files) {
    std::ifstream In(File);
    std::string ImagePath;
    std::getline(In, ImagePath);
    // The runs file holds only the path and the counts, so the image and its companion are read
    // again and must still be at that path.
    std::vector<uint8_t> Bytes = ReadFile(ImagePath);
    const bool Te = ParseImage(Bytes).IsTe;
    // The counts are keyed by RVA, so they fit whatever base the image is loaded at here; the base
    // only has to be consistent within the record.
    LoadedImage Loaded =
        Te ? LoadTeImageInPlace(Bytes, TeFlashAddress(Bytes, GuestLayout::kFlashBase, GuestLayout::kFlashLimit),
                                GuestLayout::kFlashLimit, std::filesystem::path(ImagePath).filename().string())
           : LoadPe32PlusImage(Bytes, GuestLayout::kDxeImageBase, std::filesystem::path(ImagePath).filename().string());
    Image &I = All.Add(Loaded, Loaded.Machine == kMachineX64 ? CpuMode::Long64 : CpuMode::Protected32, ImagePath);
    // Counts past the end of the image as it is now are dropped, as they have no counter.
    for (uint64_t Rva, Count; In >> Rva >> Count;)
      if (Rva < I.Runs.size()) I.Runs[Rva] += uint32_t(Count);
  }
  return All;
}

// Leaders of each function: its entry, every jump target inside it and the
// instruction after every jump or return; the int3 padding after a
// function's last instruction is no block. Bytes that are no instruction (a
// jump table kept with its function) end the search; the summary names where.
void Coverage::FindBlocks(Image &I, const std::vector<uint8_t> &Bytes, uint64_t MapStart, CpuMode Mode) {
  // The mode picks 64-bit or 32-bit decoding; the wrong one would misread instruction lengths and
  // put the leaders in the wrong places.
  const Disassembler Disasm(Mode == CpuMode::Long64);
  for (const CompanionFunction &F : I.Companion.Functions()) {
    uint64_t Start = I.ImageBase + F.Rva, End = Start + F.Size;
    // A function that isn't wholly inside the mapped bytes gets no entry, so it appears in no
    // count; this check also keeps the subspan below in range.
    if (Start < MapStart || End > MapStart + Bytes.size()) continue;
    const DecodedCode Code = Disasm.Decode(std::span(Bytes).subspan(Start - MapStart, F.Size), Start);
    // A set, because a jump target is often also the instruction after a jump, and because
    // InExcusedBlock searches the blocks in ascending order.
    std::set<uint64_t> Leaders{Start};
    bool AfterEnd = false;
    for (const DecodedInstruction &Insn : Code.Instructions) {
      // AfterEnd stays set across the padding, so the first real instruction behind it still
      // becomes a leader.
      if (AfterEnd && Insn.Id == X86_INS_INT3) continue;
      if (AfterEnd) Leaders.insert(Insn.Address);
      AfterEnd = false;
      // For a function at 0x1000 of 0x10 bytes, a two-byte jump at 0x1004 to 0x100A gives the
      // leaders 0x1000, 0x1006 and 0x100A. A jump out of the function adds only the instruction
      // after it.
      if (auto Target = Insn.DirectTarget(); Target && Insn.Jump && *Target >= Start && *Target < End)
        Leaders.insert(*Target);
      if (Insn.Jump || Insn.Return) AfterEnd = true;
    }
    // Zero stands for fully decoded. A function at RVA 0x1000 with 0x40 bytes, of which 0x30
    // decode, records 0x1030.
    Function Fn{&F, {}, Code.DecodedBytes < F.Size ? Start + Code.DecodedBytes - I.ImageBase : 0};
    for (uint64_t Leader : Leaders) {
      Block B{Leader - I.ImageBase, 0, 0};
      if (auto Line = LineOf(I, B.Rva)) std::tie(B.File, B.Line) = *Line;
      Fn.Blocks.push_back(B);
    }
    I.Functions.push_back(std::move(Fn));
  }
}

// An RVA outside the image counts as never run, so callers can pass companion rows without
// checking them.
uint32_t Coverage::RunsAt(const Image &I, uint64_t Rva) const { return Rva < I.Runs.size() ? I.Runs[Rva] : 0; }

// A block counts as run when its first instruction ran, however often; excused blocks are left out
// of both Run and Counted.
Coverage::Tally Coverage::TallyOf(const Image &I) const {
  Tally T;
  for (const Function &F : I.Functions)
    for (const Block &B : F.Blocks) {
      if (B.Excuse != nullptr) {
        T.Excused++;
        continue;
      }
      T.Counted++;
      T.Run += RunsAt(I, B.Rva) > 0;
    }
  return T;
}

bool Coverage::InExcusedBlock(const Image &I, uint64_t Rva) const {
  for (const Function &F : I.Functions) {
    if (Rva < F.Symbol->Rva || Rva >= F.Symbol->Rva + F.Symbol->Size) continue;
    // The block that begins last at or before Rva.
    auto After =
        std::upper_bound(F.Blocks.begin(), F.Blocks.end(), Rva, [](uint64_t R, const Block &B) { return R < B.Rva; });
    // With blocks at 0x100, 0x110 and 0x130, RVA 0x118 finds 0x130 as the next block and so
    // belongs to the one at 0x110.
    return After != F.Blocks.begin() && std::prev(After)->Excuse != nullptr;
  }
  return false;
}

// The marks are pointers into Policy.Excused, so Policy must stay alive and unchanged while they
// are in use. Where two entries match a block, the later one is kept, though both count as
// matched.
void Coverage::Excuse(const CoveragePolicy &Policy) {
  std::string Stale;
  for (const auto &I : Images) {
    // The lines of each source file that a block begins on, read once.
    std::map<unsigned, std::vector<std::string>> Sources;
    auto LineText = [&](const Block &B) -> std::string {
      // The entry is made even when the file can't be opened, so that isn't tried again for each
      // block; its lines then read as empty and match no entry that names a line.
      auto [It, New] = Sources.try_emplace(B.File);
      if (New && B.File < I->Companion.Files().size()) {
        std::ifstream In(I->Companion.Files()[B.File]);
        for (std::string Text; std::getline(In, Text);)
          It->second.push_back(Text);
      }
      return B.Line == 0 || B.Line > It->second.size() ? "" : TrimmedLine(It->second[B.Line - 1]);
    };
    // Marks of an earlier policy go first, otherwise blocks it excused would stay excused under
    // this one.
    for (Function &F : I->Functions)
      for (Block &B : F.Blocks)
        B.Excuse = nullptr;
    for (const ExcusedBlocks &E : Policy.Excused) {
      // An entry is checked only against recorded images, so one for an image that didn't run is
      // not stale.
      if (std::find(E.Images.begin(), E.Images.end(), I->Name) == E.Images.end()) continue;
      size_t Matched = 0;
      for (Function &F : I->Functions) {
        if (F.Symbol->Name != E.Function) continue;
        // An entry with neither offset nor line takes every block of the function. The line is
        // compared last, so sources are read only for blocks that need it.
        for (Block &B : F.Blocks)
          if ((!E.Offset || B.Rva - F.Symbol->Rva == *E.Offset) && (E.Line.empty() || LineText(B) == E.Line)) {
            B.Excuse = &E;
            Matched++;
          }
      }
      if (Matched == 0)
        Stale += "\n  " + E.Where + ": no block of " + E.Function + " in " + I->Name +
                 (E.Line.empty() ? "" : " begins on '" + E.Line + "'");
    }
  }
  // Thrown after all images are done, so one message names every stale entry; the marks that did
  // match remain set.
  if (!Stale.empty()) throw BoardError("excused blocks that are not in the images:" + Stale);
}

std::vector<std::string> Coverage::Shortfalls(const CoveragePolicy &Policy) const {
  std::vector<std::string> Found;
  for (const auto &Entry : Policy.MinimumPercent) {
    const std::string &Name = Entry.first;
    const auto Minimum = Entry.second;
    auto It = std::find_if(Images.begin(), Images.end(), [&](const auto &I) { return I->Name == Name; });
    if (It == Images.end()) {
      Found.push_back(Name + ": no run recorded");
      continue;
    }
    const Tally T = TallyOf(**It);
    // Run/Counted below Minimum/100, in whole numbers.
    if (T.Run * 100 < T.Counted * Minimum)
      Found.push_back(Name + ": basic blocks run " + Percent(T.Run, T.Counted) + ", below its minimum of " +
                      std::to_string(Minimum) + "%");
  }
  for (const auto &I : Images)
    for (const Function &F : I->Functions)
      for (const Block &B : F.Blocks)
        if (B.Excuse != nullptr && RunsAt(*I, B.Rva) > 0)
          Found.push_back(I->Name + ": " + F.Symbol->Name + "+" + Hex(B.Rva - F.Symbol->Rva) + " ran, but " +
                          B.Excuse->Where + " excuses it: " + B.Excuse->Reason);
  return Found;
}

std::optional<std::pair<unsigned, unsigned>> Coverage::LineOf(const Image &I, uint64_t Rva) const {
  const auto &Rows = I.Companion.Lines();
  auto It = std::upper_bound(Rows.begin(), Rows.end(), Rva, [](uint64_t R, const LineRow &Row) { return R < Row.Rva; });
  // Line 0 marks code the compiler made up; it belongs to the line before.
  while (It != Rows.begin()) {
    --It;
    if (It->Line != 0) return std::make_pair(It->File, It->Line);
  }
  return std::nullopt;
}

void Coverage::WriteTracefile(std::ostream &Out) const {
  for (const auto &I : Images) {
    struct FileRecord {
      std::vector<std::string> Functions;
      std::map<unsigned, uint32_t> Lines;
      std::vector<std::string> Blocks;
      size_t FunctionsHit = 0, BlocksHit = 0;
    };
    std::map<unsigned, FileRecord> Files;
    // Lines: the runs of the first byte of each of their rows, inside a function.
    const auto &Rows = I->Companion.Lines();
    for (const LineRow &Row : Rows) {
      if (I->Companion.FunctionAt(Row.Rva) == nullptr || Row.Line == 0 || InExcusedBlock(*I, Row.Rva)) continue;
      // Creates the line with count 0, so lines that never ran are listed too.
      uint32_t &Count = Files[Row.File].Lines[Row.Line];
      // A line can have several rows; the largest count is taken, as a sum would count one pass
      // over the line several times. Rows with 3 and 5 runs give 5.
      Count = std::max(Count, RunsAt(*I, Row.Rva));
    }
    for (size_t Index = 0; Index < I->Functions.size(); Index++) {
      const Function &F = I->Functions[Index];
      if (F.Blocks.empty()) continue;
      const Block &Entry = F.Blocks.front();
      // The function is listed under the file of its entry block, while each block below goes to
      // its own file, which can differ for inlined code.
      FileRecord &File = Files[Entry.File];
      uint32_t Entered = RunsAt(*I, F.Symbol->Rva);
      File.Functions.push_back("FN:" + std::to_string(Entry.Line) + "," + F.Symbol->Name +
                               "\nFNDA:" + std::to_string(Entered) + "," + F.Symbol->Name + "\n");
      File.FunctionsHit += Entered > 0;
      for (size_t B = 0; B < F.Blocks.size(); B++) {
        // Skipped blocks still use up their number B, so the numbers of the others don't change
        // with the policy.
        if (F.Blocks[B].Excuse != nullptr) continue;
        uint32_t Runs = RunsAt(*I, F.Blocks[B].Rva);
        Files[F.Blocks[B].File].Blocks.push_back("BRDA:" + std::to_string(F.Blocks[B].Line) + "," +
                                                 std::to_string(Index) + "," + std::to_string(B) + "," +
                                                 std::to_string(Runs) + "\n");
        Files[F.Blocks[B].File].BlocksHit += Runs > 0;
      }
    }
    for (const auto &[FileIndex, File] : Files) {
      Out << "TN:" << std::filesystem::path(I->Name).stem().string() << "\nSF:" << I->Companion.Files()[FileIndex]
          << "\n";
      for (const std::string &F : File.Functions)
        Out << F;
      Out << "FNF:" << File.Functions.size() << "\nFNH:" << File.FunctionsHit << "\n";
      for (const std::string &B : File.Blocks)
        Out << B;
      Out << "BRF:" << File.Blocks.size() << "\nBRH:" << File.BlocksHit << "\n";
      size_t LinesHit = 0;
      for (const auto &[Line, Count] : File.Lines) {
        Out << "DA:" << Line << "," << Count << "\n";
        LinesHit += Count > 0;
      }
      Out << "LF:" << File.Lines.size() << "\nLH:" << LinesHit << "\nend_of_record\n";
    }
  }
}

void Coverage::AddSummary(Report &Out) const {
  for (const auto &I : Images) {
    const std::string Section = "Coverage of " + I->Name;
    size_t FunctionsHit = 0;
    // Each function: its name, its text and its JSON.
    std::vector<std::array<std::string, 3>> PerFunction;
    for (const Function &F : I->Functions) {
      size_t Hit = 0, Excused = 0;
      for (const Block &B : F.Blocks) {
        Excused += B.Excuse != nullptr;
        Hit += B.Excuse == nullptr && RunsAt(*I, B.Rva) > 0;
      }
      // Taken at the entry byte whether or not the entry block is excused, so a function can be
      // entered and still have no counted block run.
      uint32_t Entered = RunsAt(*I, F.Symbol->Rva);
      FunctionsHit += Entered > 0;
      const size_t Counted = F.Blocks.size() - Excused;
      PerFunction.push_back({F.Symbol->Name,
                             "blocks " + Percent(Hit, Counted) +
                                 (Excused == 0 ? "" : " and " + std::to_string(Excused) + " excused") + ", entered " +
                                 std::to_string(Entered) + (Entered == 1 ? " time" : " times"),
                             JsonRecord({{"blocks run", JsonNumber(Hit)},
                                         {"blocks", JsonNumber(Counted)},
                                         {"blocks excused", JsonNumber(Excused)},
                                         {"entered", JsonNumber(Entered)}})});
    }
    const Tally T = TallyOf(*I);
    auto Ratio = [](size_t Hit, size_t Total) {
      return JsonRecord({{"run", JsonNumber(Hit)}, {"of", JsonNumber(Total)}});
    };
    Out.AddValue(Section, "functions run", Percent(FunctionsHit, I->Functions.size()),
                 Ratio(FunctionsHit, I->Functions.size()));
    // Excused blocks are counted apart: they are neither run nor missed.
    Out.AddValue(Section, "basic blocks run", Percent(T.Run, T.Counted), Ratio(T.Run, T.Counted));
    Out.AddValue(Section, "basic blocks excused", std::to_string(T.Excused), JsonNumber(T.Excused));
    // Listed so that a reader knows which functions may have more blocks than were found.
    std::vector<std::string> Undecoded;
    for (const Function &F : I->Functions)
      if (F.UndecodedRva != 0) Undecoded.push_back(F.Symbol->Name + " from RVA " + Hex(F.UndecodedRva));
    if (!Undecoded.empty()) Out.AddList(Section, "blocks sought up to bytes that are no instruction", Undecoded);
    for (const auto &[Name, Text, Json] : PerFunction)
      Out.AddValue(Section, Name, Text, Json);
  }
}

// Matches the platform's address among those attached now, so it throws once the platform is
// detached, even though its runs are kept.
const Coverage::Image &Coverage::RecordOf(const EmulatedPlatform &Platform) const {
  for (const auto &I : Images)
    if (std::find(I->Platforms.begin(), I->Platforms.end(), &Platform) != I->Platforms.end()) return *I;
  throw BoardError("no coverage is recorded of " + Platform.Image().Name);
}

size_t Coverage::BlockCount(const EmulatedPlatform &Platform) const {
  size_t Count = 0;
  for (const Function &F : RecordOf(Platform).Functions)
    Count += F.Blocks.size();
  return Count;
}

// Walks functions and blocks in the same order as BlockCount, so an index means the same block on
// each call. Entries of Out past the last block keep their old values.
void Coverage::BlockRuns(const EmulatedPlatform &Platform, std::span<uint8_t> Out) const {
  const Image &I = RecordOf(Platform);
  size_t Index = 0;
  for (const Function &F : I.Functions) {
    for (const Block &B : F.Blocks) {
      if (Index == Out.size()) throw BoardError("more blocks in " + I.Name + " than counters for them");
      // Clamped before narrowing: 300 runs give 255, where a plain cast would wrap to 44, and 256
      // would look like no run at all.
      Out[Index++] = uint8_t(std::min<uint32_t>(RunsAt(I, B.Rva), 255));
    }
  }
}

// Zeroes the counters in place; size and address don't change, so attached platforms go on
// counting into them.
void Coverage::ClearRuns() {
  for (auto &I : Images)
    std::fill(I->Runs.begin(), I->Runs.end(), 0);
}
