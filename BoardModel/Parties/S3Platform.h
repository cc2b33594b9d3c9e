// The parties of the platform around the S3 save library: the driver that
// installs the DXE SMM ready-to-lock protocol, the SMM communication protocol
// whose handler takes the close-table message, the provider of the message
// buffer behind PcdS3CommBufferPtr, a driver that created the shared record
// before BoardDxe loads, and the creator of the S3 save table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Base/Trace.h"

class DxeCore;
class PcdDatabase;
class Platform;

struct S3TableSpec {
  uint32_t Signature = 0x5433534F; // "OS3T"
  uint64_t Size = 0x80;
  uint64_t BoundaryOffset = 0x40;
  uint32_t BoundaryMarker = 0x01558844;
  uint64_t EndOffset = 0x60;
};

// What the SMM handler saw when the close-table message arrived, before the
// table was freed.
struct SmmMessage {
  std::vector<uint8_t> Bytes; // the 40 bytes of the buffer
  uint64_t Size = 0;          // *CommSize
  std::string HeaderGuid;
  uint64_t MessageLength = 0;
  uint32_t Command = 0;
  bool PrivateDataIsRecord = false; // bytes 32..39 hold PcdS3LibPrivateDataPtr
  uint8_t BootScriptLocked = 0, TableClosed = 0;
  std::string Table;                 // "pool#N", "NULL" or "not a pool block"
  std::optional<uint16_t> EndMarker; // the UINT16 at EndOffset of a live table
};

// Failures injected into the DXE core, counted from BoardDxe's load on.
struct DxeFailures {
  std::vector<unsigned> PoolAllocations;
  struct Service {
    std::string Name;
    uint64_t Status;
    unsigned Call;
  };
  std::vector<Service> Services;
};

class S3Platform {
public:
  // PcdS3LibPrivateDataPtr and PcdS3CommBufferPtr of the DXE PCD database.
  static constexpr uint64_t kRecordToken = 584, kCommBufferToken = 585;

  explicit S3Platform(Trace &Log) : Log(Log) {}
  bool SmmCommunication = true;
  bool CommBuffer = true;
  bool ReadyToLockAtLoad = false;
  bool RecordBeforeLoad = false;
  std::optional<S3TableSpec> TableAtLoad; // stored in a pre-existing record
  S3TableSpec Table;                      // what the create-s3-table step creates
  DxeFailures Failures;                   // applied once the platform stands

  // Installs what exists before BoardDxe loads.
  void AtDxeStart(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target);
  void InstallReadyToLock(DxeCore &Dxe);
  // Allocates a table from pool, fills its header and stores it in the record.
  uint64_t CreateTable(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target, const S3TableSpec &Desc);

  const std::vector<SmmMessage> &Messages() const { return Received; }
  uint64_t CommBufferAddress() const { return Buffer; }

private:
  uint64_t Communicate(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target, uint64_t This, uint64_t CommBuffer,
                       uint64_t CommSize);
  Trace &Log;
  uint64_t Buffer = 0, Interface = 0;
  std::vector<SmmMessage> Received;
};
