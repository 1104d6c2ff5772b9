#include "MtpOperationPhases.h"

#include <map>
#include <mutex>

namespace {

struct OperationTable {
    std::mutex mutex;
    std::map<int, MtpDataPhase> phases{
        {0x1001, MtpDataPhase::DataToRead},   // GetDeviceInfo
        {0x1002, MtpDataPhase::NoDataPhase},  // OpenSession
        {0x1003, MtpDataPhase::NoDataPhase},  // CloseSession
        {0x1004, MtpDataPhase::DataToRead},   // GetStorageIDs
        {0x1005, MtpDataPhase::DataToRead},   // GetStorageInfo
        {0x1006, MtpDataPhase::NoDataPhase},  // GetNumObjects
        {0x1007, MtpDataPhase::DataToRead},   // GetObjectHandles
        {0x1008, MtpDataPhase::DataToRead},   // GetObjectInfo
        {0x1009, MtpDataPhase::DataToRead},   // GetObject
        {0x100A, MtpDataPhase::DataToRead},   // GetThumb
        {0x100B, MtpDataPhase::NoDataPhase},  // DeleteObject
        {0x100E, MtpDataPhase::NoDataPhase},  // InitiateCapture
        {0x1014, MtpDataPhase::DataToRead},   // GetDevicePropDesc
        {0x1015, MtpDataPhase::DataToRead},   // GetDevicePropValue
        {0x1016, MtpDataPhase::DataToWrite},  // SetDevicePropValue
        {0x1018, MtpDataPhase::NoDataPhase},  // TerminateOpenCapture
        {0x101B, MtpDataPhase::DataToRead},   // GetPartialObject
        {0x101C, MtpDataPhase::NoDataPhase},  // InitiateOpenCapture
        {0x9977, MtpDataPhase::NoDataPhase},  // vendor operation
        {0x99A2, MtpDataPhase::NoDataPhase},  // vendor operation
        {0xEA78, MtpDataPhase::DataToWrite},  // vendor operation: the USB fast connection's verify string
    };
};

// Filled when the library loads; never freed, so a late caller during exit still finds it.
OperationTable& table() {
    static OperationTable* t = new OperationTable;
    return *t;
}
const bool kFilledAtLoad = (table(), true);

}  // namespace

MtpDataPhase mtpOperationPhase(int opcode) {
    (void)kFilledAtLoad;
    OperationTable& t = table();
    std::lock_guard lock(t.mutex);
    // Looked up as the 16-bit code the device is sent, so the table holds at most 65536 entries.
    return t.phases.try_emplace(opcode & 0xFFFF, MtpDataPhase::NoDataPhase).first->second;
}
