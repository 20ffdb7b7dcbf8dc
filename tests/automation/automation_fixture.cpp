/*
 * Turns UTF-8 literals into plain strings and points fresh client objects at the fixture's peer.
 */
#include "tests/automation/automation_fixture.h"

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

ravlen::Ravlen AutomationTest::Connected() {
    ravlen::Ravlen object = ravlen::Ravlen::Create();
    object.SetServerAddress(Host(), uint16_t(Port()));
    return object;
}
