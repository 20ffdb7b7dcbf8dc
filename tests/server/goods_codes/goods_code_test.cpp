// Goods codes and prices against the code and price fields of every family that loads goods. The
// widest code a family's field holds reaches the device whole. A code one digit (or character)
// wider is refused before anything of it is sent: the load fails with an error that names the
// code (or the family's own refusal of a code too big), the device holds nothing it did not hold
// before, the goods keep their mark and the log names the code. Families whose field holds every
// code the goods table can (18 characters) load the widest one whole. Prices go the same way
// against the rows of tests/support/family/fixed_fields.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/device/cash_reg.h"
#include "server/device/server_config.h"
#include "server/devkit/codec.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/aclas/aclas_sim.h"
#include "tests/sim/ankerpos/ankerpos_sim.h"
#include "tests/sim/bizerba/bizerba_sim.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/cipher/cipher_sim.h"
#include "tests/sim/digism300/digi_sim.h"
#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/kasbi/kasbi_sim.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/massak/massak_sim.h"
#include "tests/sim/massavpm/vpm_sim.h"
#include "tests/sim/mera/mera_sim.h"
#include "tests/sim/mercury130/mercury130_sim.h"
#include "tests/sim/mettler/mettler_sim.h"
#include "tests/sim/omron28/omron28_sim.h"
#include "tests/sim/orion/orion_sim.h"
#include "tests/sim/pos6200/pos6200_sim.h"
#include "tests/sim/sarment/sarment_sim.h"
#include "tests/sim/shtrihprint/shtrih_sim.h"
#include "tests/sim/tarvis/tarvis_sim.h"
#include "tests/sim/titan/titan_sim.h"
#include "tests/sim/vm8117/vm8117_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/many_devices.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The complete refusal of several scales for a price that does not fit. The DIGI scales add their
// own reason after it.
constexpr char kDataError[] = "ERROR:Невозможно выполнить команду. Ошибка в данных.";

// Applied to the wanted code as well as to fields read from a device, so that the two are compared
// in the same form.
std::string Number(const std::string& code) { return CodeNumber(code); }
// Takes 64 bits because the widest codes here have 18 digits, far beyond 32 bits.
std::string Digits(uint64_t v) { return std::to_string(v); }

// Registers, scales and outside systems share one server, and both tests go through the same table
// of families. One test varies the code, the other the price; each loads a fitting value first and
// then one that is too wide.
class GoodsCodeTest : public ManyDevicesTest<ScaleTest> {
protected:
    // One row of the table, filled by position. A row that leaves out the last field gets an empty
    // `refusal`.
    struct Family {
        const char* name;
        int eqId;
        // Loaded before the wide one, so this also proves that the device was ready and accepts
        // goods at all.
        std::string widest;    // the widest code its field holds
        std::string tooWide;   // one wider; empty when the field holds every code
        // Reads the device afresh on each call. The code test calls it after the good load and
        // again after the refused one, and compares the two.
        std::function<Codes()> held;
        // Compared with the whole reply, not with a part of it.
        std::string refusal;   // empty: the refusal that names the code
    };
    // A family's price field: its row of fixed_fields.h, the price the device holds for goods of a
    // code as the test reads it (none: only the load's outcome is read), what the widest reads as,
    // and the refusal (empty: the one that names the goods' price).
    struct PriceField {
        // Looked up together with the field name "price" to get the widest and the too wide price.
        const char* row;
        // May be null. The price test then uses the word "loaded" for a successful load and leaves
        // the device's content alone.
        std::function<std::string(const std::string& code)> held;
        std::string widest;
        std::string refusal;
    };
    // The price fields of the families, by their name in `families`.
    std::map<std::string, PriceField> PriceFields();

    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Made before the server starts, so that the link's first clock reading is not over before
        // the wait for it begins.
        identified = std::make_unique<PassedPoint>("vm8117.identity");
        ShortenFamilyTimeouts();
        // The folder exchanges write their DBF files in code page 866.
        root = fs::path(::testing::TempDir()) / Format("goods_codes_%d", int(::getpid()));
        // Clears what an earlier run with the same process number may have left. The number in the
        // name keeps test processes that run side by side out of each other's files.
        fs::remove_all(root);
        // Handed over before a server exists, so the exchanges find the code page from the
        // beginning. TearDown takes the configuration away again.
        auto settings = std::make_unique<CRegConfig>();
        settings->Set(CRegConfig::DBFCodePage, "866");
        SetServerConfig(std::move(settings));
    }
    void TearDown() override {
        // References only: the kept simulators go after the server.
        families.clear();
        // After these resets `sims` no longer shares these simulators with the fixture, so the
        // base class's TearDown decides when they end.
        ditron.reset();
        ceql.reset();
        pos6200.reset();
        vm8117.reset();
        ManyDevicesTest::TearDown();
        // The configuration and the folder go last, since the devices use both until the base
        // class has finished.
        SetServerConfig(nullptr);
        fs::remove_all(root);
    }
    void AddRegisters();
    void AddScales();
    void AddOutsideSystems();
    // After the start: what each device needs before it takes commands.
    void WaitReady();
    // Passed once the VM 8117 link's clock reading has made the register's number known.
    std::unique_ptr<PassedPoint> identified;

    // The parent of the folders for Sarment, Anker-POS and the VM 8117 without a link.
    fs::path root;
    std::vector<Family> families;
    std::shared_ptr<sim::DitronSim> ditron;
    std::shared_ptr<sim::CeqlSim> ceql;
    std::shared_ptr<sim::Pos6200Sim> pos6200;
    std::shared_ptr<sim::Vm8117Sim> vm8117;
    // The simulators the price fields read (kept in `sims`), and the folder of the VM 8117 without a link.
    sim::KasbiSim* kasbi = nullptr;
    // These pointers own nothing and are null until AddRegisters and AddScales have run. The
    // functions made by PriceFields read them when called, not when they are built.
    sim::LotaSim* lota = nullptr;
    sim::LotaOnSim* lotaOn = nullptr;
    sim::OrionSim* orion = nullptr;
    sim::Omron28Sim* omron = nullptr;
    sim::Mercury130Sim* mercury = nullptr;
    sim::BizerbaSim* bizerba = nullptr;
    fs::path vm8117Folder;
};

// The widest code follows from the register's field: a text or packed field is limited by its
// number of digits, a binary one by its value. In the second case the too wide code can have as
// many digits as the widest.
void GoodsCodeTest::AddRegisters() {
    // Six packed bytes hold 12 digits. The 13-digit code starts and ends differently from the good
    // one: cut to 12 digits it would be 987654321098 or 876543210987, and either would stand out
    // as a new code.
    ditron = std::make_shared<sim::DitronSim>(Port("COM10"), true, "DT000042");
    auto& dt = Keep(ditron);
    AddEquipment(Row(22, 60, 0, "COM10"));
    // The simulated register's code field is six packed bytes.
    families.push_back({"Ditron", 22, "123456789012", "9876543210987",
                        [&dt] { return CodesOf(dt.Goods(), [](const auto& e) { return e.first; }); }});

    // The local reference hides the member of the same name, hence `this->`. The local serves the
    // function in the table, the member serves PriceFields. The 12 in the simulator and in the row
    // below belong together.
    auto& kasbi = *(this->kasbi = &Keep(std::make_shared<sim::KasbiSim>(Port("COM11"), 12, false)));
    kasbi.SetNumber("0000098765432");
    AddEquipment(Row(40, 40, 12, "COM11"));
    families.push_back({"Kasbi", 40, "1234567890123", "98765432109876", [&kasbi] {
                            return CodesOf(kasbi.Goods(), [](const auto& e) {
                                std::string code = e.second.substr(2, 13);
                                // The leading blanks of the 13-character field are dropped. A
                                // field of blanks alone becomes an empty code, since the length of
                                // the string caps what is erased.
                                code.erase(0, std::min(code.find_first_not_of(' '), code.size()));
                                return code;
                            });
                        }});

    // The limit is 2^48 - 1 = 281474976710655, the most six bytes hold. 999999999999999 also has
    // 15 digits, so what is tested is its value and not its length.
    auto& lota = *(this->lota = &Keep(std::make_shared<sim::LotaSim>(Port("COM12"), 3, false)));
    lota.SetIdentity("12345678", 42, 11, 3, 25);
    AddEquipment(Row(5, 5, 3, "COM12"));
    families.push_back({"Lota", 5, "281474976710655", "999999999999999",
                        [&lota] { return CodesOf(lota.Goods(), [](const auto& e) { return Digits(e.second.code); }); }});

    auto& lotaOn = *(this->lotaOn = &Keep(std::make_shared<sim::LotaOnSim>(Port("COM13"), 1)));
    lotaOn.SetIdentity("11223344", 11, 3, 25, 14, 30);
    lotaOn.SetConfig(0, 0);
    AddEquipment(Row(8, 8, 1, "COM13"));
    families.push_back({"Lota-ON", 8, "281474976710655", "999999999999999", [&lotaOn] {
                            return CodesOf(lotaOn.Goods(), [](const auto& e) {
                                // The record is raw: the code is six bytes from offset 3, highest
                                // byte first, which gives the same limit as for the Lota above.
                                return Digits(devkit::ReadBigEndian(e.second, 3, 6));
                            });
                        }});

    // The field takes 14 characters, so the refused code has 15. The 7 is given to both the
    // simulator and the row.
    auto& orion = *(this->orion = &Keep(std::make_shared<sim::OrionSim>(Port("COM14"), 7, false)));
    FamilyRow o = Row(46, 46, 7, "COM14");
    o.factoryNumber = "ORN00123";
    AddEquipment(o);
    families.push_back({"Orion", 46, "12345678901234", "987654321098765",
                        [&orion] { return CodesOf(orion.Goods(), [](const auto& e) { return e.second.code; }); }});

    // The goods are keyed by code, so the key alone is read: 12 digits fit and 13 do not.
    auto& omron = *(this->omron = &Keep(std::make_shared<sim::Omron28Sim>(Port("COM15"))));
    FamilyRow om = Row(16, 16, 0, "COM15");
    om.factoryNumber = "OM4321";
    AddEquipment(om);
    families.push_back({"Omron RS28MF", 16, "123456789012", "9876543210987",
                        [&omron] { return CodesOf(omron.Goods(), [](const auto& e) { return e.first; }); }});

    auto& mercury = *(this->mercury = &Keep(std::make_shared<sim::Mercury130Sim>(Port("COM16"), 12, false)));
    AddEquipment(Row(43, 43, 12, "COM16"));
    // The empty second code means there is nothing too wide to try: 18 digits is the most the
    // goods table holds, and the test goes on to the next family after the good load.
    families.push_back({"Mercury-130F", 43, "123456789012345678", "",
                        [&mercury] { return CodesOf(mercury.Goods(), [](const auto& e) { return Digits(e.second.code); }); }});

    // The row below has to repeat the net number 3 and the password 1234. The register number 4711
    // is what WaitReady looks for in the GET_INFO reply.
    sim::CeqlSim::Options options;
    options.registerNumber = 4711;
    options.netNumber = 3;
    options.password = 1234;
    ceql = std::make_shared<sim::CeqlSim>(Port("COM17"), options);
    auto& cq = Keep(ceql);
    FamilyRow c = Row(25, 25, 3, "COM17");
    c.compsw = "1234";
    AddEquipment(c);
    families.push_back({"CEQL", 25, "281474976710655", "999999999999999",
                        [&cq] { return CodesOf(cq.GoodsTable(), [](const auto& e) { return Digits(e.second.code); }); }});

    // Kept as a member because WaitReady has to follow this register's first commands. The device
    // is number 7 of type 41; the variant without a link below is number 9 of type 42.
    vm8117 = std::make_shared<sim::Vm8117Sim>(Port("COM18"));
    auto& vm = Keep(vm8117);
    AddEquipment(Row(7, 41, 0, "COM18"));
    families.push_back({"VM 8117", 7, "1234567890123", "98765432109876",
                        [&vm] { return CodesOf(vm.State().goods, [](const auto& e) { return e.first; }); }});

    // Without a link the goods table is a file of 64-byte records in the register's folder.
    const fs::path folder = vm8117Folder = root / "vm8117" / "00123456";
    // Created before the server starts, and its path goes into the row's eqInfo. The function in
    // the table keeps its own copy of the path, since the local ends with this function.
    fs::create_directories(folder);
    FamilyRow vf = Row(9, 42, 0, "");
    vf.eqInfo = folder.string();
    AddEquipment(vf);
    families.push_back({"VM 8117 without a link", 9, "1234567890123", "98765432109876", [folder] {
                            // The file is opened again on each call, so the latest load is seen. A
                            // file that is not there yet reads as empty and gives no codes.
                            std::ifstream in(folder / "TOVAR.KSA", std::ios::binary);
                            const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                            Codes out;
                            // Only whole records count: of a file of 150 bytes the records at 0
                            // and 64 are read and the last 22 bytes are left alone.
                            for (size_t at = 0; at + 64 <= table.size(); at += 64) out.insert(Number(sim::ReversedCode(table, at)));
                            return out;
                        }});

    pos6200 = std::make_shared<sim::Pos6200Sim>(Port("COM19"), "12345678", false);
    auto& pos = Keep(pos6200);
    // The simulator is also kept as a member, because WaitReady must see its first exchange
    // finished before a load is sent.
    FamilyRow p = Row(1, 1, 0, "COM19");
    p.mode = 1;
    AddEquipment(p);
    families.push_back({"Fasy Pos6200", 1, "1234567890123", "98765432109876",
                        [&pos] { return CodesOf(pos.Goods(), [](const auto& e) { return e.first; }); }});

    auto titan = std::make_shared<sim::TitanSim>();
    // This simulator goes into `sims` by hand rather than through Keep, so its list of problems is
    // registered here separately.
    WatchViolations(titan->Problems());
    sims.push_back(titan);
    auto& ti = *titan;
    // The server takes the port from the registry, so this must be written before the start. On
    // failure the ASSERT leaves this function, and the tests stop at their HasFatalFailure check.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TitanPort", std::to_string(ti.Port())),
              RegStatus::Ok);
    FamilyRow t = Row(73, 73, 0, "");
    t.interface = 1;
    // The register's address lives in the four serial-setting columns.
    t.parity = 127;
    // Read in order, parity, data bits, stop bits and flow control give 127, 0, 0 and 1: the
    // loopback address.
    t.dataBit = 0;
    t.stopBit = 0;
    t.flowControl = 1;
    AddEquipment(t);
    families.push_back({"Titan-A", 73, "123456789012345678", "", [&ti] {
                            // One local copy supplies both begin() and end(), and the code is the
                            // iterator's key.
                            const auto goods = ti.Goods();
                            Codes out;
                            for (auto it = goods.begin(); it != goods.end(); ++it) out.insert(Number(it.key()));
                            return out;
                        }});
}

void GoodsCodeTest::AddScales() {
    // Created ahead of its row, because the row needs the port the simulator listens on.
    auto bizerbaSim = std::make_shared<sim::BizerbaSim>();
    ScaleRow b{66, 66, 1, bizerbaSim->Port()};
    b.eqInfo = "22\t0\t21\t0\t1\tShop\tStreet\t";   // weighed goods: prefix 22, five code digits
    AddScale(b);
    auto& bz = *(this->bizerba = &Keep(bizerbaSim));
    families.push_back({"Bizerba BC II", 66, "54321", "654321", [&bz] {
                            Codes out;
                            // A record is a list of tagged fields. The code sits in the one that
                            // starts with ECO10: after those five characters come the two of the
                            // prefix and then five digits, so "ECO102254321" gives 54321.
                            for (const auto& [number, fields] : bz.Goods())
                                for (const std::string& f : fields)
                                    if (f.rfind("ECO10", 0) == 0) out.insert(Number(f.substr(7, 5)));
                            return out;
                        }});

    // The two values beyond the usual pattern are the 7, which is repeated in the simulator, and
    // the refusal, which for this family is a general text without the code.
    SerialScale({33, 33, 0, 0, false, 7, "1234"}, "COM20");
    auto& lp = Keep(std::make_shared<sim::Lp16Sim>(Port("COM20"), 7));
    families.push_back({"CAS LP-1.6", 33, "123456", "9876543",
                        [&lp] { return CodesOf(lp.Goods(), [](const auto& e) { return Digits(e.second.code); }); },
                        "ERROR:Неверный параметр команды"});

    // The limit is 2^32 - 1 = 4294967295. The refused 9876543210 has ten digits as well and is too
    // big only in value.
    SerialScale({54, 54, 0}, "COM21");
    auto& cas = Keep(std::make_shared<sim::CasCL5000Sim>(Port("COM21")));
    families.push_back({"CAS CL5000", 54, "4294967295", "9876543210",
                        [&cas] { return CodesOf(cas.Goods(), [](const auto& e) { return Digits(e.second.code); }); }});

    ScaleRow d{21, 21, 1, 9};
    d.eqInfo = "0\t00\t0";   // format 0: five code digits and a zero
    d.factoryNumber = "12345";
    auto& digi = Keep(OnOwnAddress<sim::DigiSim>(d));
    families.push_back({"DIGI SM-300", 21, "54321", "654321", [&digi] {
                            return CodesOf(digi.Goods(), [](const auto& e) {
                                // The scales hold the five digits followed by a zero, and the last
                                // character is cut off: "543210" becomes 54321. For an empty item
                                // code the length wraps around and substr still gives an empty
                                // text.
                                const std::string& digits = e.second.itemCode;
                                return digits.substr(0, digits.size() - 1);
                            });
                        },
                        std::string(kDataError) + " Код товара 654321: код длиннее 5 цифр."});

    ScaleRow a{61, 61, 1, 9, true};
    a.eqInfo = "21\t22\t7\t3";
    auto& aclas = Keep(OnOwnAddress<sim::AclasSim>(a));
    // Ten digits fill the five packed bytes at offset 59 of the record, so a code of eleven cannot
    // be held.
    families.push_back({"Aclas LS-2615E", 61, "1234567890", "98765432109", [&aclas] {
                            return CodesOf(aclas.Goods(), [](const auto& e) {
                                return devkit::BcdDigits(e.second.record.substr(59, 5));
                            });
                        }});

    ScaleRow m{13, 13, 0};
    m.factoryNumber = "4321";
    SerialScale(m, "COM22");
    auto& massa = Keep(std::make_shared<sim::MassaSim>(Port("COM22")));
    // The code is read from three bytes at offset 2, lowest byte first: 123456 lies there as 40 E2
    // 01. Three bytes could hold more, but this family stops at 999999, as its own refusal says.
    families.push_back({"Massa-K VP-15T", 13, "123456", "9876543",
                        [&massa] {
                            return CodesOf(massa.Goods(), [](const auto& e) {
                                return Digits(devkit::ReadLittleEndian(e.second.record, 2, 3));
                            });
                        },
                        "ERROR:Код товара не должен превышать 999999"});

    auto& mettler = Keep(OnOwnAddress<sim::MettlerSim>(ScaleRow{31, 31, 1, 9}));
    families.push_back({"Mettler Toledo", 31, "1234567890123", "98765432109876",
                        [&mettler] { return CodesOf(mettler.Goods(), [](const auto& e) { return e.second.itemCode; }); }});

    // Again 2^32 - 1 is the most the code can be, so the refused one differs in value and not in
    // length.
    SerialScale({48, 48, 0, 0, false, 0, "1234", "30"}, "COM23");
    auto& shtrih = Keep(std::make_shared<sim::ShtrihPrintSim>(Port("COM23")));
    families.push_back({"Shtrih-Print", 48, "4294967295", "9876543210",
                        [&shtrih] { return CodesOf(shtrih.Goods(), [](const auto& e) { return Digits(e.second.code); }); }});

    SerialScale({14, 14, 0}, "COM24");
    auto& mera = Keep(std::make_shared<sim::MeraSim>(Port("COM24")));
    // Without a prefix the barcode holds seven characters of the code.
    families.push_back({"Mera", 14, "1234567", "98765432", [&mera] {
                            Codes out;
                            // The first five characters of the barcode are not part of the code,
                            // and the seven that remain are compared: 1234567 fits, 98765432 does
                            // not.
                            for (const sim::MeraGoods& g : mera.Goods()) out.insert(Number(g.barcode.substr(5)));
                            return out;
                        }});

    SerialScale({55, 55, 0}, "COM25");
    auto& vpm = Keep(std::make_shared<sim::VpmSim>(Port("COM25")));
    // Here the limit is 2^31 - 1 = 2147483647, half of what the other scales with a 32-bit code
    // accept.
    families.push_back({"Massa-K VPM", 55, "2147483647", "9876543210",
                        [&vpm] { return CodesOf(vpm.Goods(), [](const auto& e) { return Digits(e.second.itemCode); }); }});
}

void GoodsCodeTest::AddOutsideSystems() {
    // Works on a folder under `root`, and the row gets its settings from the simulator's EqInfo,
    // so the server and the simulator agree on the place. The 3 is repeated in the row.
    auto& sarment = Keep(std::make_shared<sim::SarmentSim>(root / "sarment", 3u));
    FamilyRow s = Row(45, 45, 3, "");
    s.factoryNumber = "SP000045";
    s.eqInfo = sarment.EqInfo();
    AddEquipment(s);
    // The bar table's barcode C(15) holds the code as well as the article.
    families.push_back({"Sarment", 45, "123456789012345", "9876543210987654", [&sarment] {
                            Codes out;
                            // Codes from both tables go into one set. If either table received a
                            // shortened code, it would appear there as a code not held before.
                            for (const auto& r : sarment.Table("plucash")) out.insert(Number(r.at("ARTICUL")));
                            for (const auto& r : sarment.Table("bar")) out.insert(Number(r.at("BARCODE")));
                            return out;
                        }});

    auto& anker = Keep(std::make_shared<sim::AnkerPosSim>(root / "ankerpos"));
    FamilyRow a = Row(59, 59, 0, "");
    a.factoryNumber = "AP000777";
    // The export folder comes first and the import folder second, separated by a tab.
    a.eqInfo = anker.ExportFolder().string() + "\t" + anker.ImportFolder().string();
    AddEquipment(a);
    families.push_back({"Anker-POS", 59, "1234567890123", "98765432109876", [&anker] {
                            Codes out;
                            for (const std::string& file : anker.ProductsFiles())
                                for (const auto& [code, fields] : anker.Products(file)) out.insert(Number(code));
                            return out;
                        }});

    auto& till = Keep(std::make_shared<sim::TarvisSim>());
    AddEquipment(LoopbackRow(30, 30, kModeOnLine, till.Port()));
    families.push_back({"Tarvis cashier", 30, "123456789012345678", "",
                        [&till] { return CodesOf(till.Goods(), [](const auto& e) { return e.first; }); }});

    // The 1 given to the simulator goes with the row that follows. Its goods are a plain list and
    // not keyed by code, so the loop reads the `plu` field.
    auto& cipher = Keep(std::make_shared<sim::CipherSim>(Port("COM26"), 1));
    FamilyRow t = Row(19, 19, 0, "COM26");
    t.version = 1;
    t.baudRate = 19200;
    AddEquipment(t);
    families.push_back({"Cipher CPT-711", 19, "123456789012345678", "", [&cipher] {
                            Codes out;
                            for (const sim::CipherGoods& g : cipher.Goods()) out.insert(Number(g.plu));
                            return out;
                        }});
}

// To be called after StartServer, when the links have something to talk to. Without these waits
// the first load could fall into a device's start-up exchange and fail for a reason that has
// nothing to do with the code or price.
void GoodsCodeTest::WaitReady() {
    ASSERT_TRUE(ditron->WaitIdentified());
    // This register opens the connection from its own side, so the simulator has to be told to,
    // and the link is awaited before the server is asked about it.
    ceql->Connect();
    ASSERT_TRUE(ceql->WaitLinked());
    // The link being up is not enough: the server must also report the register by its number,
    // 4711, followed by a tab and 1. GET_INFO is repeated until it does.
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:25").find("4711\t1") != std::string::npos; }, 10s, 20ms));
    // A reply to A01 shows that the exchange has begun, Idle that it is over; a load needs both.
    ASSERT_TRUE(WaitFor([&] { return !pos6200->Replies("A01").empty() && pos6200->Idle(); }, 5s));
    ASSERT_TRUE(vm8117->WaitCommands(1)) << "the VM 8117 link never asked for the register's clock";
    // The length is given because the second byte is zero and would otherwise end the text.
    // Commands()[0] may be read because the line above has waited for the first command.
    ASSERT_TRUE(WaitFor([&] { return vm8117->Commands()[0] == std::string("\x03\x00", 2); }, 2s));
    ASSERT_TRUE(identified->Passed(1, 5s));   // the clock's answer is in
}

// The keys must match the `name` of a family exactly; a family without an entry is left out of the
// price test. The functions stored here reach the simulators through the fixture, so they can be
// called only after the Add functions have run.
std::map<std::string, GoodsCodeTest::PriceField> GoodsCodeTest::PriceFields() {
    // A record's number at pos, as the test reads it.
    const auto at = [](const std::string& record, size_t pos, size_t width, bool bigEndian) {
        // A record that is too short becomes a readable mismatch instead of a read past its end.
        if (record.size() < pos + width) return std::string("short record");
        return std::to_string(bigEndian ? devkit::ReadBigEndian(record, pos, width)
                                        : devkit::ReadLittleEndian(record, pos, width));
    };
    // The price of the held goods whose code `codeOf` gives, by `priceOf`.
    const auto find = [](const auto& goods, const std::string& code, const auto& codeOf, const auto& priceOf) {
        // Gives the price of the first goods with that code. "not held" cannot equal a price in
        // digits, so missing goods fail the comparison and say why.
        for (const auto& entry : goods)
            if (CodeNumber(codeOf(entry)) == code) return std::string(priceOf(entry));
        return std::string("not held");
    };
    // For simulators that key their goods by the code itself.
    const auto key = [](const auto& e) { return std::string(e.first); };
    std::map<std::string, PriceField> fields;
    // The widest value is 2^31 - 1, written as the digits the simulator holds. The empty refusal
    // stands for the text that names code 9002.
    fields["CEQL"] = {"CEQL load", [this, find](const std::string& code) {
                          return find(ceql->GoodsTable(), code, [](const auto& e) { return Digits(e.first); },
                                      [](const auto& e) { return std::to_string(e.second.price); });
                      }, "2147483647", ""};
    // Ten nines: the limit is a number of decimal digits here, not a power of two.
    fields["Ditron"] = {"Ditron load", [this, find, key](const std::string& code) {
                            return find(ditron->Goods(), code, key,
                                        [](const auto& e) { return std::to_string(e.second.price); });
                        }, "9999999999", ""};
    // The code takes 13 characters from offset 2, so the price follows it directly at offset 15:
    // four bytes, highest first, with 2^32 - 1 as the most they hold.
    fields["Kasbi"] = {"Kasbi load", [this, find, at](const std::string& code) {
                           return find(kasbi->Goods(), code, [](const auto& e) { return e.second.substr(2, 13); },
                                       [at](const auto& e) { return at(e.second, 15, 4, true); });
                       }, "4294967295", ""};
    // Seven bytes hold at most 2^56 - 1 = 72057594037927935. The expected value is the last whole
    // hundred below that, as the price is stored with two decimals.
    fields["Lota"] = {"Lota load", [this, find](const std::string& code) {
                          return find(lota->Goods(), code, [](const auto& e) { return Digits(e.second.code); },
                                      [](const auto& e) { return std::to_string(e.second.price); });
                      }, "72057594037927900", ""};
    // The same limit as for the Lota, but read from the raw record: seven bytes from offset 49,
    // highest byte first.
    fields["Lota-ON"] = {"Lota ON load", [this, find, at](const std::string& code) {
                             return find(lotaOn->Goods(), code,
                                         [](const auto& e) { return Digits(devkit::ReadBigEndian(e.second, 3, 6)); },
                                         [at](const auto& e) { return at(e.second, 49, 7, true); });
                         }, "72057594037927900", ""};
    fields["Orion"] = {"Orion load", [this, find](const std::string& code) {
                           return find(orion->Goods(), code, [](const auto& e) { return e.second.code; },
                                       [](const auto& e) { return std::to_string(e.second.price); });
                       }, "2147483647", ""};
    // Eight nines, two digits fewer than the Ditron and the Mercury-130F hold.
    fields["Omron RS28MF"] = {"Omron load", [this, find, key](const std::string& code) {
                                  return find(omron->Goods(), code, key,
                                              [](const auto& e) { return std::to_string(e.second.price); });
                              }, "99999999", ""};
    fields["Mercury-130F"] = {"Mercury-130F load", [this, find](const std::string& code) {
                                  return find(mercury->Goods(), code, [](const auto& e) { return Digits(e.second.code); },
                                              [](const auto& e) { return std::to_string(e.second.price); });
                              }, "9999999999", ""};
    // The price is four bytes at offset 49, lowest byte first, which is the opposite byte order to
    // the Kasbi's.
    fields["VM 8117"] = {"VM 8117 load", [this, find, key, at](const std::string& code) {
                             return find(vm8117->State().goods, code, key,
                                         [at](const auto& e) { return at(e.second, 49, 4, false); });
                         }, "4294967295", ""};
    fields["VM 8117 without a link"] = {"VM 8117 file", [this, at](const std::string& code) {
                                            std::ifstream in(vm8117Folder / "TOVAR.KSA", std::ios::binary);
                                            const std::string table((std::istreambuf_iterator<char>(in)),
                                                                    std::istreambuf_iterator<char>());
                                            // The file's records have the price at the same offset
                                            // and in the same byte order as those sent over the
                                            // link, so 49 is simply added to the start of the
                                            // record.
                                            for (size_t r = 0; r + 64 <= table.size(); r += 64)
                                                if (Number(sim::ReversedCode(table, r)) == code)
                                                    return at(table, r + 49, 4, false);
                                            return std::string("not held");
                                        }, "4294967295", ""};
    // The simulator already holds the price as text, so it is returned as it is.
    fields["Fasy Pos6200"] = {"Fasy Pos6200 load", [this, find, key](const std::string& code) {
                                  return find(pos6200->Goods(), code, key, [](const auto& e) { return e.second.price; });
                              }, "0", ""};
    fields["Bizerba BC II"] = {"Bizerba load", [this](const std::string& code) {
                                   // The code and the price are separate fields of one record, so
                                   // the record is read to its end before the code is compared.
                                   // That way their order does not matter: "GPR12147483647" gives
                                   // the price 2147483647.
                                   for (const auto& [number, record] : bizerba->Goods()) {
                                       std::string coded, price = "no price";
                                       for (const std::string& f : record) {
                                           if (f.rfind("ECO10", 0) == 0) coded = Number(f.substr(7, 5));
                                           if (f.rfind("GPR1", 0) == 0) price = f.substr(4);
                                       }
                                       if (coded == code) return price;
                                   }
                                   return std::string("not held");
                               }, "2147483647", ""};
    // The scales refused these already, with their own texts; the log names the goods now too.
    fields["CAS LP-1.6"] = {"CAS LP-1.6 load", nullptr, "", "ERROR:Неверный параметр команды"};
    fields["CAS CL5000"] = {"CAS CL5000 load", nullptr, "", kDataError};
    // The text contains 9002, the code of the goods the test gives the too wide price, so it
    // depends on kTooWideCode.
    fields["DIGI SM-300"] = {"DIGI SM-300 load", nullptr, "",
                             std::string(kDataError) + " Код товара 9002: цена не помещается в поле весов."};
    fields["Aclas LS-2615E"] = {"Aclas load", nullptr, "", kDataError};
    fields["Massa-K VP-15T"] = {"Massa-K VP-15T load", nullptr, "", "ERROR:Цена товара не должна превышать 999999"};
    fields["Mettler Toledo"] = {"Mettler Toledo load", nullptr, "", kDataError};
    fields["Shtrih-Print"] = {"Shtrih-Print load", nullptr, "", kDataError};
    fields["Mera"] = {"Mera load", nullptr, "", kDataError};
    fields["Massa-K VPM"] = {"Massa-K VPM load", nullptr, "", kDataError};
    return fields;
}

// Two goods serve the whole table: before a family's turn their prices are set to the widest and
// the too wide value of that family's field. Sending the first must succeed and sending the second
// must be refused.
TEST_P(GoodsCodeTest, APriceWiderThanItsFieldIsRefusedBeforeItIsSent) {
    AddRegisters();
    AddScales();
    AddOutsideSystems();
    if (HasFatalFailure()) return;
    // The price of 1 is a starting value that the UPDATE below replaces for each family tested.
    AddGoods({kWidestCode, "Goods 9001", 1});
    AddGoods({kTooWideCode, "Goods 9002", 1});
    StartServer();
    if (HasFatalFailure()) return;
    WaitReady();
    if (HasFatalFailure()) return;

    const std::map<std::string, PriceField> prices = PriceFields();
    // Counts on across the families, from 101 upwards, so the row looked up after a refusal is the
    // one this very load used.
    int npp = 100;
    for (const Family& family : families) {
        const auto it = prices.find(family.name);
        // Titan-A, Sarment, Anker-POS, Tarvis and Cipher have no price entry and are passed over
        // here.
        if (it == prices.end()) continue;
        const PriceField& field = it->second;
        const FixedField& row = FixedFieldOf(field.row, "price");
        // Both prices are set before either load, so the two loads differ only in the goods they
        // name.
        for (const auto& [code, price] : {std::pair{kWidestCode, row.widest}, std::pair{kTooWideCode, row.tooWide}})
            ASSERT_TRUE(db->Exec(Format("UPDATE plu SET price = %.2f WHERE plu = '%s'", price, code)));
        // Gets a way to load goods and read the result as one text, then the text expected for the
        // widest price, the one expected for the refusal, and access to the log.
        CheckFixedField(
            row,
            [&](const std::string& code) {
                // EXPECT and not ASSERT, because this inner function returns a string and ASSERT
                // can leave only functions without a result. The list is emptied so that the load
                // contains this one goods.
                EXPECT_TRUE(db->Exec(Format("DELETE FROM offlineplu WHERE eqId = %d", family.eqId)));
                AddOffline(family.eqId, ++npp, code);
                const std::string reply = Command(Format("SEND_PLU:%d\t1", family.eqId));
                if (reply != "OK:") {
                    // After a refusal the row must still be there with its flag at 1. If it is
                    // not, the added words make the reply differ from the expected refusal, so one
                    // comparison checks both.
                    const bool marked = db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND npp = %d"
                                                         " AND flag = 1", family.eqId, npp)) == 1;
                    return reply + (marked ? "" : " (the mark went)");
                }
                return field.held ? field.held(code) : std::string("loaded");
            },
            field.held ? field.widest : "loaded",
            field.refusal.empty() ? "ERROR:Цена товара 9002 не помещается в поле устройства." : field.refusal,
            [&] { return LogText(); });
    }
}

// For each family the widest code is loaded and must be held. Then the wider one is sent, and the
// reply, the device, the list and the log are checked in turn.
TEST_P(GoodsCodeTest, ACodeWiderThanItsFieldIsRefusedBeforeItIsSent) {
    AddRegisters();
    AddScales();
    AddOutsideSystems();
    if (HasFatalFailure()) return;
    // Several families share a code, such as 1234567890123 for the Kasbi and the VM 8117. The set
    // lets a code into the goods table once, and an empty too wide code is left out.
    std::set<std::string> known;
    for (const Family& f : families)
        for (const std::string& code : {f.widest, f.tooWide})
            if (!code.empty() && known.insert(code).second) AddGoods({code, "Товар " + code, 12.5});
    StartServer();
    if (HasFatalFailure()) return;
    WaitReady();
    if (HasFatalFailure()) return;

    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(db->Exec(Format("DELETE FROM offlineplu WHERE eqId = %d", f.eqId)));
        // The list was emptied first, so the load contains the widest code and nothing else.
        AddOffline(f.eqId, 1, f.widest);
        EXPECT_EQ(Command(Format("SEND_PLU:%d\t1", f.eqId)), "OK:") << LogText();
        // Taken after the good load, so it includes the widest code and serves as the measure for
        // what the refused load may leave behind.
        const Codes before = f.held();
        EXPECT_EQ(before.count(Number(f.widest)), 1u) << "the widest code did not arrive whole";
        if (f.tooWide.empty()) continue;

        // The first goods is removed, so the second load stands or falls with the too wide code.
        // It gets position 2, which the check of its mark looks for.
        ASSERT_TRUE(db->Exec(Format("DELETE FROM offlineplu WHERE eqId = %d", f.eqId)));
        AddOffline(f.eqId, 2, f.tooWide);
        const std::string named = "ERROR:Код товара " + f.tooWide + " не помещается в поле устройства.";
        EXPECT_EQ(Command(Format("SEND_PLU:%d\t1", f.eqId)), f.refusal.empty() ? named : f.refusal);
        std::this_thread::sleep_for(50ms);   // anything sent after all would have arrived
        // The full set is compared, not just the refused code, because a shortened or wrapped form
        // would arrive under a different number. Codes that were there before may stay.
        for (const std::string& code : f.held())
            EXPECT_EQ(before.count(code), 1u) << code << " reached the device for " << f.tooWide;
        EXPECT_EQ(db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND npp = 2 AND flag = 1", f.eqId)), 1)
            << "the refused goods lost their mark";
        // Checked for families with their own refusal too: the reply may be general, but the log
        // has to name the code.
        EXPECT_NE(LogText().find("Код товара " + f.tooWide + " не помещается"), std::string::npos)
            << "the log does not name the code";
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, GoodsCodeTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
