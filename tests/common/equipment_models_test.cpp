// The equipment model catalogue: names, categories, defaults and choices as the manager offers
// them, and the sets of models with a service dialog or a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/equipment_models.h"

namespace {

// Asks the predicate about each code from kFirstEqModel to kLastEqModel, both included, and
// collects those it accepts. Codes outside that range never reach the result, so what a predicate
// says about 0 or 75 needs its own check.
std::set<int> TypesWhere(bool (*has)(int)) {
    std::set<int> types;
    for (int t = kFirstEqModel; t <= kLastEqModel; ++t)
        if (has(t)) types.insert(t);
    return types;
}

}  // namespace

// Looks up each code of the range and checks that the entry found carries that very code, then
// probes 0 and 75, which have none. A new model changes the count of 74.
TEST(EquipmentModels, EveryCodeHasOneEntryWithAServerClassAndAManagerName) {
    const auto& all = EqModels();
    ASSERT_EQ(all.size(), 74u);
    for (int t = kFirstEqModel; t <= kLastEqModel; ++t) {
        const EqModel* m = FindEqModel(t);
        // Fatal, because the lines below read through m; an EXPECT here would go on and
        // dereference null.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->eqType, t);
        EXPECT_STRNE(m->displayName, "");
        EXPECT_GE(m->category, 1);
        EXPECT_LE(m->category, 12);
        ASSERT_FALSE(m->interfaces.codes.empty()) << t;
        ASSERT_FALSE(m->modes.codes.empty()) << t;
        // A default must be one of the choices, or a new row would hold a value it cannot show.
        EXPECT_NE(std::count(m->interfaces.codes.begin(), m->interfaces.codes.end(), m->interfaces.byDefault), 0) << t;
        EXPECT_NE(std::count(m->modes.codes.begin(), m->modes.codes.end(), m->modes.byDefault), 0) << t;
        // The five serial lists for this code keep the same rule, also for a model without RS-232,
        // whose single choice is then the default.
        for (auto list : {EqBaudRates(t), EqDataBits(t), EqStopBits(t), EqParities(t), EqFlowControls(t)})
            EXPECT_NE(std::count(list.codes.begin(), list.codes.end(), list.byDefault), 0) << t;
    }
    EXPECT_EQ(FindEqModel(0), nullptr);
    EXPECT_EQ(FindEqModel(75), nullptr);
}

TEST(EquipmentModels, NamesAndCategoriesOfKnownAndUnknownCodes) {
    EXPECT_STREQ(EqModelName(73), "КСА \"Титан-A\"");  // a Latin A at the end
    EXPECT_STREQ(EqModelName(26), "ПШК \"Zebra\" (EPL2)");
    EXPECT_STREQ(EqModelName(45), "ККС \"Сармент-ПЛВ\"");
    EXPECT_STREQ(EqModelName(-1), "Неизвестная");
    EXPECT_STREQ(EqModelName(99), "Неизвестная");
    // The server keeps the names its device classes give.
    EXPECT_STREQ(FindEqModel(45)->deviceName, "Сармент-ПЛВ");
    EXPECT_STREQ(FindEqModel(26)->className, "CSZebra");

    // Types 0 and 75 are not in the catalogue, yet they get category 1, the same as type 7. So
    // category 1 does not prove that a code is known.
    struct Case {
        int type, category;
    } cases[] = {{7, 1}, {8, 4}, {42, 4}, {52, 4}, {17, 2}, {28, 7}, {53, 12}, {0, 1}, {75, 1}};
    for (const Case& c : cases) EXPECT_EQ(EqModelCategory(c.type), c.category) << c.type;
    EXPECT_STREQ(EqCategoryName(1), "Кассовые аппараты");
    EXPECT_STREQ(EqCategoryName(12), "Дисплей покупателя");
    EXPECT_STREQ(EqCategoryName(13), "Неизвестная");
}

TEST(EquipmentModels, CodeNamesReadUnknownOutsideTheirLists) {
    // Flow control 3 is unknown while 4 has a name: the codes have a gap, so comparing with the
    // highest code would not be enough.
    EXPECT_STREQ(EqFlowControlName(3), "Неизвестный");
    EXPECT_STREQ(EqFlowControlName(4), "XON/XOFF");
    EXPECT_STREQ(EqStopBitsName(2), "2 бит" "a");
    EXPECT_STREQ(EqStopBitsName(3), "Неизвестно");
    EXPECT_STREQ(EqDataBitsName(6), "Неизвестно");
    EXPECT_STREQ(EqParityName(4), "Нулевой");
    EXPECT_STREQ(EqParityName(5), "Неизвестный");
    EXPECT_STREQ(EqModeName(9), "Неизвестный");
    EXPECT_STREQ(EqInterfaceName(8), "Неизвестный");
    EXPECT_EQ(EqBaudRateName(14400), "14400 б/с");
    EXPECT_EQ(EqBaudRateName(9601), "Неизвестная");
}

TEST(EquipmentModels, DefaultsAndOrderOfTheSerialChoices) {
    struct Case {
        int type;
        EqCodeList (*list)(int);
        std::vector<int> codes;
        int byDefault;
    } cases[] = {
        {17, EqBaudRates, {2400, 4800, 9600, 19200, 38400, 57600, 115200}, 4800},
        {39, EqBaudRates, {9600, 19200, 57600, 115200}, 115200},
        {13, EqParities, {0, 4}, 4},
        {14, EqStopBits, {2}, 2},
        {16, EqParities, {2, 1}, 2},  // "Четность" before "Нечетность"
        {41, EqParities, {0, 2, 1}, 0},
        {28, EqFlowControls, {2, 4}, 2},
        {72, EqFlowControls, {0, 2, 4}, 0},
        {21, EqBaudRates, {9600}, 9600},  // no RS-232: one plain choice
        {21, EqParities, {0}, 0},
    };
    for (const Case& c : cases) {
        EqCodeList got = c.list(c.type);
        // Vectors compare in order, so {1, 2} for type 16 would fail against {2, 1} although it
        // holds the same codes.
        EXPECT_EQ(got.codes, c.codes) << c.type;
        EXPECT_EQ(got.byDefault, c.byDefault) << c.type;
    }
}

TEST(EquipmentModels, InterfacesModesVariantsAndLabels) {
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(FindEqModel(27)->interfaces.codes, (std::vector<int>{2, 6}));
    EXPECT_EQ(FindEqModel(27)->interfaces.byDefault, 2);
    EXPECT_EQ(FindEqModel(26)->interfaces.codes, (std::vector<int>{0, 2, 6}));
    EXPECT_EQ(FindEqModel(26)->interfaces.byDefault, 0);
    EXPECT_EQ(FindEqModel(38)->interfaces.byDefault, 7);
    EXPECT_EQ(FindEqModel(15)->modes.codes, (std::vector<int>{1, 2}));

    // Type 11 stores the code, not the position.
    EqVersions v11 = EqVersionChoices(11);
    ASSERT_EQ(v11.choices.size(), 3u);
    EXPECT_STREQ(v11.choices[1].text, "ПО версии 3.0");
    // Position 1 holds value 3, which is no valid position in a list of three, so a stored value
    // has to be searched for and not used as an index.
    EXPECT_EQ(v11.choices[1].value, 3);
    EXPECT_EQ(v11.choices[2].value, 2);
    EXPECT_EQ(v11.byDefault, 2);
    EXPECT_STREQ(EqVersionChoices(28).label, "Ширина бумаги");
    EXPECT_EQ(EqVersionChoices(52).byDefault, 1);
    EXPECT_EQ(EqVersionChoices(30).choices.size(), 1u);

    EXPECT_STREQ(EqNetNumberLabel(69), "Размер строки чека");
    EXPECT_STREQ(EqNetNumberLabel(30), "Сетевой номер");
    EXPECT_STREQ(EqPasswordLabel(73), "Пароль администратора");
    EXPECT_STREQ(EqPasswordLabel(1), "Пароль связи");

    ASSERT_EQ(EqProtocols(74).size(), 2u);
    EXPECT_STREQ(EqProtocols(74)[1], "UDP");
    EXPECT_STREQ(EqProtocols(61).front(), "UDP");
    EXPECT_STREQ(EqProtocols(21).front(), "TCP/IP");
    EXPECT_STREQ(EqDefaultDllName(58), "Epos.dll");
    EXPECT_STREQ(EqDefaultDllName(1), "");
    EXPECT_STREQ(EqProgId(38), "Mets32_ocx.Mets32");

    auto com = EqComPorts();
    // One entry for off and 255 ports make 256, so with the ports in sequence the position equals
    // the port number.
    ASSERT_EQ(com.size(), 256u);
    EXPECT_EQ(com.front(), "ОТКЛ.");
    EXPECT_EQ(com.back(), "COM255");
    EXPECT_EQ(EqLptPorts().back(), "LPT4");
}

TEST(EquipmentModels, ServiceDialogAndTestSets) {
    EXPECT_EQ(TypesWhere(EqHasServiceDialog), (std::set<int>{8, 13, 14, 15, 17, 18, 20, 21, 23, 24, 31, 33, 38, 39, 48,
                                                             54, 55, 56, 58, 61, 66, 69, 73}));
    // TypesWhere takes a plain function and cannot negate it, so the models without a test are
    // gathered here. Types 8, 14, 38 and 58 are in both sets: a service dialog does not imply a
    // test.
    std::set<int> noTest;
    for (int t = kFirstEqModel; t <= kLastEqModel; ++t)
        if (!EqHasDeviceTest(t)) noTest.insert(t);
    EXPECT_EQ(noTest, (std::set<int>{2, 3, 6, 7, 8, 9, 10, 12, 14, 16, 27, 28, 35, 38, 45, 46, 50, 53, 58, 59, 62, 64,
                                     74}));
    // Outside the catalogue a device test is reported but a service dialog is not, so a true
    // answer here does not show that the code exists.
    EXPECT_TRUE(EqHasDeviceTest(0));
    EXPECT_TRUE(EqHasDeviceTest(75));
    EXPECT_FALSE(EqHasServiceDialog(0));
}
