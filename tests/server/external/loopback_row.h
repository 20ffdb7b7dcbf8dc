#pragma once
// The equipment row of a network device of the external systems on loopback (interface 1,
// 127.0.0.1 and the given port).
#include "tests/support/family/family_fixture.h"

inline FamilyRow LoopbackRow(int eqId, int eqType, int mode, int port) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = eqType;
    row.mode = mode;
    row.interface = 1;
    SetLoopbackPeer(row, port);
    return row;
}
