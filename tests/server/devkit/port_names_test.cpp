// How port names of equipment rows become device files: serial COMn and parallel LPTn both go
// through the Ports key of the settings store, each with its own default.
#include <gtest/gtest.h>

#include "common/registry.h"
#include "server/devkit/print_channel.h"
#include "server/transport/serial.h"
#include "tests/support/test_support.h"

TEST(PortNames, SerialAndParallelNamesMapThroughThePortsKeyOrTheirDefault) {
    TempRoot root;
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM3", "/dev/ttyUSB0"), RegStatus::Ok);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "LPT2", "/dev/usb/lp0"), RegStatus::Ok);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "LPT3", ""), RegStatus::Ok);
    struct Case {
        const char* name;
        const char* serial;     // SerialDevicePath
        const char* portFile;   // devkit::PortFilePath
    };
    const Case cases[] = {
        {"COM1", "/dev/ttyS0", ""},
        {"com12", "/dev/ttyS11", ""},
        {"COM3", "/dev/ttyUSB0", ""},
        {"LPT1", "", "/dev/lp0"},
        {"LPT2", "/dev/usb/lp0", "/dev/usb/lp0"},
        {"LPT3", "", ""},                  // an empty value names no device, never the default
        {"LPT0", "", ""},
        {"LPT", "", ""},
        {"LPT1x", "", ""},
        {"/dev/usb/lp1", "", "/dev/usb/lp1"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialDevicePath(c.name), c.serial) << c.name;
        EXPECT_EQ(devkit::PortFilePath(c.name), c.portFile) << c.name;
    }
}
