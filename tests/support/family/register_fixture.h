#pragma once
// The base of the tests of a register that talks to the server over a serial line: the pty the
// rows know as a serial port, the register's simulator (made by the family before the start) and
// its violations watched, the server flags the register sells under, and the history rows the
// register left. TearDown stops the server before the register and its line go.
#include <memory>
#include <string>

#include "common/format.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/family/family_fixture.h"

template <class Sim>
class RegisterTest : public FamilyTest {
protected:
    void TearDown() override {
        FamilyTest::TearDown();
        reg.reset();
        pty.reset();
    }

    // The pty the rows know as serial port `name`; false when it could not be opened or mapped.
    bool OpenPort(const std::string& name) {
        pty = OpenSerialPty(name);
        return pty != nullptr;
    }
    // The register's row, its simulator `reg` watched, quantities enabled, and the server.
    void StartWith(const FamilyRow& row, bool penny = true, bool credit = false) {
        m_eqId = row.eqId;
        AddEquipment(row);
        WatchViolations(reg->ViolationRecord());
        ServerSqlFlags flags = GetServerSqlFlags();
        flags.penny = penny;
        flags.enableQuantity = true;
        if (credit) flags.enableCredit = true;
        UseFlags(flags);
        FamilyTest::StartServer();
    }
    // The register's history rows that meet `where`.
    long History(const std::string& where) {
        return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ", m_eqId) + where);
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<Sim> reg;

private:
    int m_eqId = 0;
};
