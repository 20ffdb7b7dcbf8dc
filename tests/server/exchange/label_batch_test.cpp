// A label batch from a command file on a real label printer (a port file): every label is checked
// before the first goes out, so a batch with a misfit prints nothing and the queue stays whole;
// texts and codes longer than the printer's fields print cut to them.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "server/service/server.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

constexpr int kPrinter = 27;
const char* const kLabelLayout = "npp N(10,0); plu C(18); pluName1 C(60); price N(13,2); q N(13,3); bDate D";

// The name line of each label the printer got, in order.
std::vector<std::string> Printed(const std::string& bytes) {
    std::vector<std::string> names;
    const std::string start = "\x1BPV01;", end("\n\0", 2);
    for (size_t at = bytes.find(start); at != std::string::npos; at = bytes.find(start, at + 1)) {
        const size_t value = bytes.find("B=", at) + 2;
        names.push_back(bytes.substr(value, bytes.find(end, value) - value));
    }
    return names;
}

class LabelBatch : public CmdFileTest {
protected:
    void SetUp() override {
        CmdFileTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        WriteFile(m_port, "");
        EquipmentRow row;
        row.eqId = kPrinter;
        row.eqType = 27;
        row.mode = 3;
        row.interface = 6;
        row.eqInfo = "30\t\t\t" + m_port;
        ASSERT_TRUE(db->AddEquipment(row, 1));
        // The table again, now with the printer.
        table->RemoveAll();
        table = BuildEquipmentTable(1);
        SetEqEnum(table);
    }
    std::string Queued() {
        std::string npp;
        for (int n = 1; n <= 9; ++n)
            if (db->Count(Format("SELECT COUNT(*) FROM label WHERE eqId = %d AND npp = %d", kPrinter, n)))
                npp += std::to_string(n);
        return npp;
    }
    json Labels(double fourthPrice) {
        json rows = json::array();
        for (int n = 1; n <= 4; ++n)
            rows.push_back(json::array({n, Format("46%d", n), Format("L%d", n), n == 4 ? fourthPrice : 25.5, 1,
                                        "2024-06-05"}));
        return rows;
    }

    TempDir m_dir;
    const std::string m_port = m_dir / "lp0";
};

TEST_P(LabelBatch, AMisfitPrintsNothingAndKeepsTheBatchQueued) {
    DataFile("lab.dbf", kLabelLayout, Labels(1234567.89));
    const Outcome refused = Carry(1, 200, "lab", kPrinter);
    EXPECT_EQ(refused.flag, 9);
    EXPECT_EQ(refused.info, "Цена товара 464 не помещается в поле устройства.");
    EXPECT_EQ(ReadFile(m_port), "") << "a label went out before every label was checked";
    EXPECT_EQ(Queued(), "1234");

    // The batch again, mended: each label prints once.
    DataFile("lab2.dbf", kLabelLayout, Labels(12.5));
    EXPECT_EQ(Carry(2, 200, "lab2", kPrinter).flag, 1);
    EXPECT_EQ(Printed(ReadFile(m_port)), (std::vector<std::string>{"L1", "L2", "L3", "L4"}));
    EXPECT_EQ(Queued(), "");
}

// The file's names and codes as a shop has them: the printer's layout 30 prints each name line in
// 30 characters and the code's first 12 digits as the bar code; nothing is refused.
TEST_P(LabelBatch, LongNamesAndCodesPrintCutToThePrintersFields) {
    const std::string name1 = "Хлеб Бородинский нарезной в упаковке 400 г";
    const std::string name2 = "Хлебозавод №3 Коломенское, Москва, Коломенский проезд, д. 8";
    DataFile("lab.dbf", "npp N(10,0); plu C(18); pluName1 C(60); pluName2 C(60); price N(13,2); q N(13,3); bDate D",
             json::array({json::array({1, "46012345678901", U(name1), U(name2), 42.5, 1, "2024-06-05"}),
                          json::array({2, "4607001234562", U(name2), U(name1), 89.9, 1, "2024-06-05"})}));
    EXPECT_EQ(Carry(1, 200, "lab", kPrinter).flag, 1);
    const std::string bytes = ReadFile(m_port);
    EXPECT_EQ(Printed(bytes), (std::vector<std::string>{Cp1251ToCp866(Format("%-.30s", name1.c_str())),
                                                        Cp1251ToCp866(Format("%-.30s", name2.c_str()))}));
    const std::string line2 = Cp1251ToCp866(Format("\x1BPV02;0010,0050,0030,0030,01,0,00,B=%-.30s", name2.c_str()));
    EXPECT_NE(bytes.find(line2 + std::string("\n\0", 2)), std::string::npos);
    for (const char* code : {"=460123456789\n", "=460700123456\n"})
        EXPECT_NE(bytes.find(std::string("\x1BXB01;0040,0095,5,3,02,0,0085,+0000000000,020,1,00") + code),
                  std::string::npos)
            << code;
    EXPECT_EQ(Queued(), "");
}

}  // namespace

CMDFILE_BACKENDS(LabelBatch);
