// GET_INFO against the families whose GET_INFO talks to the device. Every client polls it, so it
// meets the long commands of other clients and other GET_INFOs on the same device. Two clients
// poll a device throughout its longest command: the command ends well with every record whole at
// the device, every GET_INFO says the device is on-line, and the device sees nothing out of turn.
// Then the two pollers alone: on-line every time, nothing out of turn.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/device/cash_reg.h"
#include "server/devkit/codec.h"
#include "server/transport/serial.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/aclas/aclas_sim.h"
#include "tests/sim/bst003/bst003_sim.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/sim/cipher/cipher_sim.h"
#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/felixfb/felixfb_sim.h"
#include "tests/sim/felixrf/felixrf_sim.h"
#include "tests/sim/gepard/gepard_sim.h"
#include "tests/sim/kasbi/kasbi_sim.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/massak/massak_sim.h"
#include "tests/sim/massavpm/vpm_sim.h"
#include "tests/sim/mercury130/mercury130_sim.h"
#include "tests/sim/mettler/mettler_sim.h"
#include "tests/sim/pos6200/pos6200_sim.h"
#include "tests/sim/rf21/rf21_sim.h"
#include "tests/sim/shtrihfr/shtrihfr_sim.h"
#include "tests/sim/shtrihprint/shtrih_sim.h"
#include "tests/sim/spark/spark_sim.h"
#include "tests/sim/tarvis/tarvis_sim.h"
#include "tests/sim/titan/titan_sim.h"
#include "tests/sim/vm8117/vm8117_sim.h"
#include "tests/sim/zebra/zebra_sim.h"
#include "tests/support/family/many_devices.h"
#include "tests/support/line_client.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The goods lists, the labels and the checks loop over 1 to this number, so a device that took the
// load whole holds codes 1001 to 1008.
constexpr int kGoods = 8;          // goods a load sends
constexpr int kLines = 6;          // sale lines of a receipt
// Both pollers must reach this number, so the quiet test sees at least 80 answers from a device
// before it passes.
constexpr size_t kAloneAnswers = 40;   // per poller, without a command

// The name of goods number n (1 .. kGoods) and its code.
std::string GoodsName(int n) { return Format("Товар весовой %d", n); }
// Goods 1 is "1001" and goods 8 is "1008". There are no leading zeros, so a simulator that keeps
// the code as a number gives back the same text through std::to_string.
std::string GoodsCode(int n) { return std::to_string(1000 + n); }

// Two clients asking GET_INFO of one device over and over until stopped.
class Pollers {
public:
    // The threads start in the constructor's body, when the lock, the counters and the line they
    // use are already built. They hold `this`, so the object has to stay where it was made until
    // Stop has joined them.
    Pollers(int port, int eqId) : m_line(Format("GET_INFO:%d", eqId)) {
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this, port] { Poll(port); });
    }
    // An ASSERT in ForEachFamily can leave the scope before its own Stop call. Destroying a thread
    // that is still joinable would end the process, so the join is repeated here.
    ~Pollers() { Stop(); }

    // Until each poller has had `n` answers.
    bool WaitAnswers(size_t n) {
        // Both counts are compared, not their sum: for n = 40, counts of 75 and 39 are not enough.
        // A poller that ended on an empty reply counts no further, so the wait then runs to its
        // limit of 20 s and gives false.
        return WaitFor([&] {
            std::lock_guard lock(m_lock);
            return m_counts[0] >= n && m_counts[1] >= n;
        }, 20s, 1ms);
    }
    // May be called twice, as ForEachFamily and the destructor do, because a joined thread is no
    // longer joinable. The flag is read between commands, so this waits for an answer still under
    // way. Afterwards no poller changes the counts or the list.
    void Stop() {
        m_stop = true;
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }
    // Includes the answers that failed the on-line check, since Poll counts a reply before it
    // judges it.
    size_t Answers() {
        std::lock_guard lock(m_lock);
        return m_counts[0] + m_counts[1];
    }
    // The answers that did not say the device is on-line.
    std::vector<std::string> OffLine() {
        // A copy is returned under the lock, so the caller can read it while the pollers go on
        // adding to the original.
        std::lock_guard lock(m_lock);
        return m_offLine;
    }

private:
    // The body of one poller thread. It opens its own connection, so the server sees two separate
    // clients, and repeats the same line until Stop or an empty reply.
    void Poll(int port) {
        LineClient client(port);
        size_t me = 0;
        {
            // The first thread to get here takes slot 0 and the other slot 1. The order does not
            // matter, but the slots must differ, because WaitAnswers looks at the two counts
            // separately.
            std::lock_guard lock(m_lock);
            me = m_next++;
        }
        while (!m_stop) {
            // Sent without the lock. An answer can take long while the device is busy with another
            // command, and holding the lock here would stall the other poller and WaitAnswers.
            const std::string reply = client.Command(m_line);
            const size_t tab = reply.find('\t');
            // On-line means that the reply starts with "OK:" and that its first tab is followed by
            // "1" and a second tab: "OK:4711\t1\t..." passes, "OK:4711\t0\t..." does not. The npos
            // test must stay ahead of compare, which throws for a position past the end.
            const bool onLine =
                reply.rfind("OK:", 0) == 0 && tab != std::string::npos && reply.compare(tab, 3, "\t1\t") == 0;
            std::lock_guard lock(m_lock);
            // Counting and recording come before the return below, so a lost connection still
            // shows up in Answers and OffLine as an empty reply.
            ++m_counts[me];
            if (!onLine) m_offLine.push_back(reply);
            if (reply.empty()) return;   // no answer at all: the connection is gone
        }
    }

    const std::string m_line;
    // Atomic because the test's thread writes it while the pollers read it without the lock.
    std::atomic<bool> m_stop{false};
    // Guards m_next, m_counts and m_offLine. The line is constant, and the thread list is touched
    // by the owner alone.
    std::mutex m_lock;
    size_t m_next = 0;
    size_t m_counts[2] = {0, 0};
    std::vector<std::string> m_offLine;
    std::vector<std::thread> m_threads;
};

// A simulator's goods entry whose code field is a number.
const auto NumericCode = [](const auto& entry) { return std::to_string(entry.second.code); };
// The same for a simulator that keeps the number under `itemCode`, as the Massa-K VPM does.
const auto NumericItemCode = [](const auto& entry) { return std::to_string(entry.second.itemCode); };

// What a device holds amiss after the load: empty when it holds every goods code once.
std::string Loaded(const Codes& held) {
    // The whole sets are compared, so a missing code and a code that was not asked for both fail.
    // The text lists what is held, such as "the device holds 1001 1002", and stays at "the device
    // holds" for an empty device.
    Codes wanted;
    for (int n = 1; n <= kGoods; ++n) wanted.insert(GoodsCode(n));
    if (held == wanted) return {};
    std::string text = "the device holds";
    for (const std::string& code : held) text += " " + code;
    return text;
}

// Gives an empty text on a match and otherwise a phrase such as "7 goods instead of 8". Callers
// can therefore append it to other findings without testing it first.
std::string Count(size_t seen, size_t wanted, const char* what) {
    return seen == wanted ? std::string() : Format("%zu %s instead of %zu", seen, what, wanted);
}

// Puts the devices of the table on one server and walks through them one at a time. The tests
// differ only in what they do while the pollers run; setting up, polling and judging are shared in
// ForEachFamily.
class GetInfoTest : public ManyDevicesTest<ScaleTest> {
protected:
    // One row of the table. The rows are filled by position in braces, so the order of the fields
    // is part of how they are used. `prepare` runs before the pollers start, `wrong` after the
    // command has been answered.
    struct Family {
        const char* name;
        int eqId;
        std::string command;   // the family's longest command
        std::function<void()> prepare;        // what the command needs in the database
        std::function<std::string()> wrong;   // what the device holds amiss after it; empty when all is whole
        // Shared with the simulator that writes it. ForEachFamily compares its length before and
        // after a family's turn.
        std::shared_ptr<const sim::Violations> violations;
    };

    void SetUp() override {
        ScaleTest::SetUp();
        // A skip or a fatal failure inside the base class leaves only the base's SetUp, so it has
        // to be asked about here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // Made before the server starts, because the clock reading it waits for can come at any
        // time after that.
        identified = std::make_unique<PassedPoint>("vm8117.identity");
        ServerSqlFlags flags;
        flags.penny = true;
        flags.enableQuantity = true;
        UseFlags(flags);
        ShortenFamilyTimeouts();
        ShortenTimeouts({{"eqenum.short_hold", 5000}});
        // Goods n costs 10 + n, so code 1003 has the price 13.00. Receipt and Labels build their
        // rows from the same code, name and price.
        for (int n = 1; n <= kGoods; ++n) AddGoods({GoodsCode(n), GoodsName(n), 10.0 + n, 0, "", 1});
    }
    void TearDown() override {
        // The rows go before the base class takes things down. Some of their checks own a share of
        // their simulator (Ditron, VM 8117, Pos6200, Titan) and would keep it alive past that
        // point; the others hold bare references or pointers that would be left dangling.
        families.clear();
        ManyDevicesTest::TearDown();
    }

    // A simulator whose violations the table counts per family rather than at the end.
    template <class Sim>
    Sim& Hold(std::shared_ptr<Sim> device) {
        // `sims` owns the simulator from here on. The returned reference, which the checks in the
        // table capture, is good for as long as `sims` keeps the pointer.
        sims.push_back(device);
        return *device;
    }
    // Row wants the net number ahead of the port, the other way round from the parameters here.
    // The callers below leave the net number at 0 and tell their printers apart by port.
    void FiscalPrinter(int eqId, int eqType, const std::string& port, const std::string& compsw, int netNumber = 0) {
        FamilyRow row = Row(eqId, eqType, netNumber, port);
        row.mode = 2;
        row.compsw = compsw;
        AddEquipment(row);
    }
    // The goods list of a device, every row marked.
    std::function<void()> GoodsList(int eqId) {
        // Nothing is written yet: the returned function runs in ForEachFamily, just before the
        // family's turn. The list position equals the goods number, which lets the Massa-K and
        // BST-003 checks look up the expected name by position.
        return [this, eqId] {
            // A failed ASSERT leaves only this inner function. ForEachFamily asks HasFatalFailure
            // after calling it, which is what stops the test.
            ASSERT_TRUE(db->Exec(Format("DELETE FROM offlineplu WHERE eqId = %d", eqId)));
            for (int n = 1; n <= kGoods; ++n) AddOffline(eqId, n, GoodsCode(n));
        };
    }
    // A receipt of kLines sale lines for a fiscal printer, after `first` (a cashier's log-on).
    std::function<void()> Receipt(int eqId, std::string first = {}) {
        // `first` is copied into the function, because the caller's string is gone by the time it
        // runs. The log-on is sent before the pollers exist, so it does not compete with them.
        return [this, eqId, first] {
            if (!first.empty()) {
                ASSERT_EQ(Command(first), "OK:");
            }
            for (int n = 1; n <= kLines; ++n)
                ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q,"
                                            " summa, department) VALUES (%d, %d, 1, '%s', '%s', %.2f, 1, %.2f, 1)",
                                            eqId, n, GoodsCode(n).c_str(), GoodsName(n).c_str(), 10.0 + n, 10.0 + n)));
        };
    }
    std::function<void()> Labels(int eqId) {
        // One row per goods with a quantity of 1, so the printer is expected to put out exactly
        // kGoods labels.
        return [this, eqId] {
            for (int n = 1; n <= kGoods; ++n)
                ASSERT_TRUE(db->Exec(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate) VALUES (%d,"
                                            " %d, '%s', '%s', %.2f, 1, '2024-01-05 00:00:00')",
                                            eqId, n, GoodsCode(n).c_str(), GoodsName(n).c_str(), 10.0 + n)));
        };
    }

    void AddScales();
    void AddFiscalPrinters();
    void AddRegisters();
    void AddOthers();
    // After the start: what each device needs before it takes commands.
    void WaitReady();
    // Passed once the VM 8117 link's clock reading has made the register's number known.
    std::unique_ptr<PassedPoint> identified;
    // Runs `check` for each family with the pollers on its device.
    void ForEachFamily(const std::function<void(const Family&, Pollers&)>& check);

    // Filled by the Add functions and worked through in that order.
    std::vector<Family> families;
    // These four point into `sims` and own nothing. They are null until the Add functions have
    // run, and WaitReady uses them without a check.
    sim::DitronSim* ditron = nullptr;
    sim::Pos6200Sim* pos6200 = nullptr;
    sim::Vm8117Sim* vm8117 = nullptr;
    sim::FelixRfSim* felixRf = nullptr;
};

// The checks capture references to simulators that `sims` owns, not copies, so they read the
// device as it is when they are called, long after this function has returned.
void GetInfoTest::AddScales() {
    ScaleRow m{13, 13, 0};
    m.factoryNumber = "4321";
    SerialScale(m, "COM21");
    auto& massa = Hold(std::make_shared<sim::MassaSim>(Port("COM21")));
    families.push_back({"Massa-K VP-15T", 13, "SEND_PLU:13", GoodsList(13),
                        [&massa] {
                            std::string wrong;
                            // The goods are keyed by list position, so entry 3 must carry the name
                            // of goods 3. The loop sees only what arrived; the count that follows
                            // catches goods that are absent.
                            for (const auto& [npp, goods] : massa.Goods())
                                if (goods.name1 != GoodsName(npp))
                                    wrong += Format("%u: '%s' ", npp, goods.name1.c_str());
                            return wrong + Count(massa.Goods().size(), kGoods, "goods");
                        },
                        massa.ViolationRecord()});

    SerialScale({54, 54, 0}, "COM22");
    auto& cas = Hold(std::make_shared<sim::CasCL5000Sim>(Port("COM22")));
    families.push_back({"CAS CL5000", 54, "SEND_PLU:54", GoodsList(54),
                        [&cas] {
                            return Loaded(CodesOf(cas.Goods(), NumericCode));
                        },
                        cas.ViolationRecord()});

    // OnOwnAddress takes the row itself and gives back the simulator, so neither SerialScale nor
    // Port is called for this device.
    auto& mettler = Hold(OnOwnAddress<sim::MettlerSim>(ScaleRow{31, 31, 1, 9}));
    families.push_back({"Mettler Toledo", 31, "SEND_PLU:31", GoodsList(31),
                        [&mettler] {
                            return Loaded(CodesOf(mettler.Goods(), [](const auto& e) { return e.second.itemCode; }));
                        },
                        mettler.ViolationRecord()});

    // The 7 stands both in the row and in the simulator's constructor; change the two together.
    SerialScale({33, 33, 0, 0, false, 7, "1234"}, "COM23");
    auto& lp = Hold(std::make_shared<sim::Lp16Sim>(Port("COM23"), 7));
    families.push_back({"CAS LP-1.6", 33, "SEND_PLU:33", GoodsList(33),
                        [&lp] {
                            return Loaded(CodesOf(lp.Goods(), NumericCode));
                        },
                        lp.ViolationRecord()});

    SerialScale({48, 48, 0, 0, false, 0, "1234", "30"}, "COM24");
    auto& shtrih = Hold(std::make_shared<sim::ShtrihPrintSim>(Port("COM24")));
    families.push_back({"Shtrih-Print", 48, "SEND_PLU:48", GoodsList(48),
                        [&shtrih] {
                            return Loaded(CodesOf(shtrih.Goods(), NumericCode));
                        },
                        shtrih.ViolationRecord()});

    SerialScale({55, 55, 0}, "COM25");
    auto& vpm = Hold(std::make_shared<sim::VpmSim>(Port("COM25")));
    families.push_back({"Massa-K VPM", 55, "SEND_PLU:55", GoodsList(55),
                        [&vpm] {
                            return Loaded(CodesOf(vpm.Goods(), NumericItemCode));
                        },
                        vpm.ViolationRecord()});

    ScaleRow a{61, 61, 1, 9, true};
    a.eqInfo = "21\t22\t7\t3";
    auto& aclas = Hold(OnOwnAddress<sim::AclasSim>(a));
    families.push_back({"Aclas LS-2615E", 61, "SEND_PLU:61", GoodsList(61),
                        [&aclas] {
                            // The code is read out of the raw record: five packed bytes at offset
                            // 59, two digits to a byte, so ten digits.
                            return Loaded(CodesOf(aclas.Goods(), [](const auto& e) {
                                return devkit::BcdDigits(e.second.record.substr(59, 5));
                            }));
                        },
                        aclas.ViolationRecord()});
}

// These simulators go into `sims` directly, and the checks capture plain pointers to them. The
// checks judge the printed receipt itself, because an "OK:" from the server would not show a lost
// line.
void GetInfoTest::AddFiscalPrinters() {
    auto shtrih = std::make_shared<sim::ShtrihSim>(Port("COM31"));
    shtrih->SetFactoryNumber(123456);
    sims.push_back(shtrih);
    FiscalPrinter(17, 17, "COM31", "30");
    families.push_back({"Shtrih-FR-F", 17, "PRINT_TICKET:17\t7\t0\t200\t0\t0\t0", Receipt(17),
                        [printer = shtrih.get()] {
                            // Asked first, so that a receipt left open is reported as such and not
                            // as a wrong number of receipts.
                            if (printer->ReceiptOpen()) return std::string("the receipt is still open");
                            const auto receipts = printer->Receipts();
                            // Also protects the next line, which reads receipts[0] and needs one
                            // to be there.
                            if (receipts.size() != 1) return Count(receipts.size(), 1, "receipts");
                            return Count(receipts[0].lines.size(), kLines, "lines");
                        },
                        shtrih->ViolationRecord()});

    // The number 1003 is given to the simulator and, as text, to the row. This printer is the one
    // whose Receipt takes a log-on: cashier 5 is opened first, the same number the PRINT_TICKET
    // line carries.
    auto felix = std::make_shared<sim::FelixFbSim>(Port("COM32"), 1003, 30);
    felix->SetFactoryNumber(654321);
    sims.push_back(felix);
    FiscalPrinter(20, 20, "COM32", "1003");
    families.push_back({"Felix-FB", 20, "PRINT_TICKET:20\t5\t0\t200\t0\t0\t0", Receipt(20, "OPEN_CASHIER:20\t5"),
                        [printer = felix.get()] {
                            if (printer->ReceiptOpen()) return std::string("the receipt is still open");
                            // A receipt that was cancelled and then printed again in full would
                            // pass the counts below, so cancelling is checked separately.
                            if (printer->Cancels() != 0) return Format("%d receipts cancelled", printer->Cancels());
                            const auto receipts = printer->Receipts();
                            if (receipts.size() != 1) return Count(receipts.size(), 1, "receipts");
                            return Count(receipts[0].lines.size(), kLines, "lines");
                        },
                        felix->ViolationRecord()});

    auto spark = std::make_shared<sim::SparkSim>(Port("COM33"), 123456, 0, 5);
    // The simulator starts with its cashier already set, so this family's Receipt needs no log-on
    // command.
    spark->SetCashier(true);
    sims.push_back(spark);
    FiscalPrinter(18, 18, "COM33", "123456");
    families.push_back({"Spark-617TF", 18, "PRINT_TICKET:18\t5\t0\t200\t0\t0\t0", Receipt(18),
                        [printer = spark.get()] {
                            const auto receipts = printer->Receipts();
                            if (receipts.size() != 1) return Count(receipts.size(), 1, "receipts");
                            return Count(receipts[0].lines.size(), kLines, "lines");
                        },
                        spark->ViolationRecord()});

    auto gepard = std::make_shared<sim::GepardSim>(Port("COM34"), "AB12");
    sims.push_back(gepard);
    FiscalPrinter(39, 39, "COM34", "AB12");
    families.push_back({"Gepard", 39, "PRINT_TICKET:39\t5\t0\t200\t0\t0\t0", Receipt(39),
                        [printer = gepard.get()] {
                            const auto documents = printer->Documents();
                            if (documents.size() != 1) return Count(documents.size(), 1, "documents");
                            return Count(documents[0].Items().size(), kLines, "lines");
                        },
                        gepard->ViolationRecord()});

    auto rf21 = std::make_shared<sim::Rf21Sim>(Port("COM35"), "5");
    sims.push_back(rf21);
    FiscalPrinter(23, 23, "COM35", "12345");
    families.push_back({"RF-2.1F", 23, "PRINT_TICKET:23\t5\t0\t200\t0\t0\t0", Receipt(23),
                        [printer = rf21.get()] {
                            const auto documents = printer->Documents();
                            if (documents.size() != 1) return Count(documents.size(), 1, "documents");
                            // Read after the size check, which guarantees that documents[0]
                            // exists.
                            if (!documents[0].closed) return std::string("the document is still open");
                            return Count(documents[0].amounts.size(), kLines, "lines");
                        },
                        rf21->ViolationRecord()});

    auto felixRfSim = std::make_shared<sim::FelixRfSim>(Port("COM36"), "AB12");
    // Kept for WaitReady, which gives this printer's lines to the server's port.
    felixRf = felixRfSim.get();
    sims.push_back(felixRfSim);
    FiscalPrinter(24, 24, "COM36", "AB12");
    families.push_back({"Felix-RF", 24, "PRINT_TICKET:24\t5\t0\t200\t0\t0\t0", Receipt(24),
                        [printer = felixRfSim.get()] {
                            if (printer->DocumentOpen()) return std::string("the document is still open");
                            if (printer->Cancels() != 0) return Format("%d documents cancelled", printer->Cancels());
                            const auto documents = printer->Documents();
                            if (documents.size() != 1) return Count(documents.size(), 1, "documents");
                            return Count(documents[0].goods.size(), kLines, "lines");
                        },
                        felixRfSim->ViolationRecord()});
}

void GetInfoTest::AddRegisters() {
    // The device number and the type differ here: Row gets 22 and then 60, and the commands go to
    // 22. The VM 8117 below is likewise device 7 of type 41.
    auto ditronSim = std::make_shared<sim::DitronSim>(Port("COM41"), true, "DT000042");
    ditron = ditronSim.get();
    sims.push_back(ditronSim);
    AddEquipment(Row(22, 60, 0, "COM41"));
    families.push_back({"Ditron", 22, "SEND_PLU:22", GoodsList(22),
                        [ditronSim] {
                            return Loaded(CodesOf(ditronSim->Goods(), [](const auto& e) { return e.first; }));
                        },
                        ditronSim->ViolationRecord()});

    auto& bst = Hold(std::make_shared<sim::Bst003Sim>(Port("COM42"), 3, 9));
    FamilyRow b = Row(29, 29, 3, "COM42");
    b.compsw = "9";
    AddEquipment(b);
    families.push_back({"BST-003-F", 29, "SEND_PLU:29", GoodsList(29),
                        [&bst] {
                            std::string wrong;
                            // The register pads names with blanks, which are cut off before
                            // comparing. For a name of blanks alone find_last_not_of gives npos,
                            // adding 1 wraps to 0, and the empty result is reported as wrong.
                            for (const auto& [npp, goods] : bst.Goods())
                                if (goods.name.substr(0, goods.name.find_last_not_of(' ') + 1) != GoodsName(npp))
                                    wrong += Format("%u: '%s' ", npp, goods.name.c_str());
                            return wrong + Count(bst.Goods().size(), kGoods, "goods");
                        },
                        bst.ViolationRecord()});

    auto& kasbi = Hold(std::make_shared<sim::KasbiSim>(Port("COM43"), 12, false));
    kasbi.SetNumber("0000098765432");
    AddEquipment(Row(40, 40, 12, "COM43"));
    families.push_back({"Kasbi", 40, "SEND_PLU:40", GoodsList(40),
                        [&kasbi] {
                            // The record is raw text, with the code in the 13 characters from
                            // offset 2.
                            return Loaded(CodesOf(kasbi.Goods(), [](const auto& e) { return e.second.substr(2, 13); }));
                        },
                        kasbi.ViolationRecord()});

    auto& lota = Hold(std::make_shared<sim::LotaSim>(Port("COM44"), 3, false));
    lota.SetIdentity("12345678", 42, 11, 3, 25);
    AddEquipment(Row(5, 5, 3, "COM44"));
    families.push_back({"Lota", 5, "SEND_PLU:5", GoodsList(5),
                        [&lota] {
                            return Loaded(CodesOf(lota.Goods(), NumericCode));
                        },
                        lota.ViolationRecord()});

    auto& mercury = Hold(std::make_shared<sim::Mercury130Sim>(Port("COM45"), 12, false));
    AddEquipment(Row(43, 43, 12, "COM45"));
    families.push_back({"Mercury-130F", 43, "SEND_PLU:43", GoodsList(43),
                        [&mercury] {
                            return Loaded(CodesOf(mercury.Goods(), NumericCode));
                        },
                        mercury.ViolationRecord()});

    auto vmSim = std::make_shared<sim::Vm8117Sim>(Port("COM46"));
    vm8117 = vmSim.get();
    sims.push_back(vmSim);
    AddEquipment(Row(7, 41, 0, "COM46"));
    families.push_back({"VM 8117", 7, "SEND_PLU:7", GoodsList(7),
                        [vmSim] {
                            return Loaded(CodesOf(vmSim->State().goods, [](const auto& e) { return e.first; }));
                        },
                        vmSim->ViolationRecord()});

    auto posSim = std::make_shared<sim::Pos6200Sim>(Port("COM47"), "12345678", false);
    pos6200 = posSim.get();
    sims.push_back(posSim);
    FamilyRow p = Row(1, 1, 0, "COM47");
    p.mode = 1;
    AddEquipment(p);
    families.push_back({"Fasy Pos6200", 1, "SEND_PLU:1", GoodsList(1),
                        [posSim] {
                            return Loaded(CodesOf(posSim->Goods(), [](const auto& e) { return e.first; }));
                        },
                        posSim->ViolationRecord()});

    auto titan = std::make_shared<sim::TitanSim>();
    sims.push_back(titan);
    // Has to be in the registry before the server starts. If it fails, the ASSERT leaves this
    // function with no Titan row in the table, and ForEachFamily stops before starting the server.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TitanPort", std::to_string(titan->Port())),
              RegStatus::Ok);
    // The register's port is the registry's TitanPort, whatever the row says.
    AddEquipment(LoopbackRow(73, 73, 0, 9600));
    families.push_back({"Titan-A", 73, "SEND_PLU:73", GoodsList(73),
                        [titan] {
                            // Held in a local so that begin() and end() come from the same object.
                            // The loop needs the iterator itself, because the code is its key().
                            const auto goods = titan->Goods();
                            Codes held;
                            for (auto it = goods.begin(); it != goods.end(); ++it) held.insert(CodeNumber(it.key()));
                            return Loaded(held);
                        },
                        titan->Problems()});
}

void GetInfoTest::AddOthers() {
    // The simulator picks its own port, so it must exist before its row can be written.
    auto& till = Hold(std::make_shared<sim::TarvisSim>());
    AddEquipment(LoopbackRow(30, 30, kModeOnLine, till.Port()));
    families.push_back({"Tarvis cashier", 30, "SEND_PLU:30", GoodsList(30),
                        [&till] {
                            return Loaded(CodesOf(till.Goods(), [](const auto& e) { return e.first; }));
                        },
                        till.ViolationRecord()});

    auto& cipher = Hold(std::make_shared<sim::CipherSim>(Port("COM51"), 1));
    FamilyRow c = Row(19, 19, 0, "COM51");
    c.version = 1;
    c.baudRate = 19200;
    AddEquipment(c);
    families.push_back({"Cipher CPT-711", 19, "SEND_PLU:19", GoodsList(19),
                        [&cipher] {
                            Codes held;
                            for (const sim::CipherGoods& g : cipher.Goods()) held.insert(CodeNumber(g.plu));
                            return Loaded(held);
                        },
                        cipher.ViolationRecord()});

    auto& zebra = Hold(std::make_shared<sim::ZebraSim>(Port("COM52")));
    FamilyRow z = Row(26, 26, 0, "COM52");
    z.mode = 3;
    z.eqInfo = "30\tМагазин\tтел. 123\t";
    AddEquipment(z);
    families.push_back({"Zebra", 26, "PRINT_LABEL:26", Labels(26),
                        [&zebra] {
                            // The reply comes when the last byte is written; the printer reads it a moment later.
                            WaitFor([&] { return zebra.Labels().size() >= size_t(kGoods); }, 2s, 5ms);
                            // The result of the wait is not looked at: if labels are missing after
                            // 2 s, this count says how many. The wait accepts more than kGoods,
                            // whereas this comparison fails on surplus labels too.
                            return Count(zebra.Labels().size(), kGoods, "labels");
                        },
                        zebra.ViolationRecord()});
}

// Runs after StartServer. Several links talk to their device on their own at the start, and
// polling before that is over would mix the start-up exchange with what the test measures.
void GetInfoTest::WaitReady() {
    ASSERT_TRUE(ditron->WaitIdentified());
    // Both conditions are needed: a reply to A01 shows that the exchange began, Idle that nothing
    // is still under way.
    ASSERT_TRUE(WaitFor([&] { return !pos6200->Replies("A01").empty() && pos6200->Idle(); }, 5s));
    ASSERT_TRUE(vm8117->WaitCommands(1)) << "the VM 8117 link never asked for the register's clock";
    ASSERT_TRUE(identified->Passed(1, 5s));   // the clock's answer is in
    // A pty has no modem lines: the Felix-RF's port opens again with the printer's.
    std::shared_ptr<ICashReg> device = table->Lookup(24);
    // Device 24 is the Felix-RF. The lookup and its port are checked before the lines below use
    // them.
    ASSERT_TRUE(device && device->GetSerial());
    device->GetSerial()->Close();
    // Exchanged while the port is closed, so that the Open that follows already works with the
    // simulator's lines.
    device->GetSerial()->SetLineControl(felixRf->Lines());
    ASSERT_TRUE(device->GetSerial()->Open());
}

// The devices are added before the one StartServer call, and then take turns. The functions called
// here use ASSERT, which leaves only the function that failed, so HasFatalFailure is asked after
// each stage.
void GetInfoTest::ForEachFamily(const std::function<void(const Family&, Pollers&)>& check) {
    AddScales();
    AddFiscalPrinters();
    AddRegisters();
    AddOthers();
    if (HasFatalFailure()) return;
    StartServer();
    if (HasFatalFailure()) return;
    WaitReady();
    if (HasFatalFailure()) return;
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.prepare();
        if (HasFatalFailure()) return;
        // Violations from the start-up or from `prepare` are not charged to this turn. If two were
        // seen before and two are seen after, the family passes.
        const size_t violationsBefore = f.violations->Seen().size();
        {
            // The inner block ends the pollers' life before the violations are read, so no late
            // GET_INFO can add to them.
            Pollers pollers(port, f.eqId);
            // Waits until both pollers have had an answer, so the command given by `check` really
            // meets two active clients.
            ASSERT_TRUE(pollers.WaitAnswers(1)) << "GET_INFO never answered";
            check(f, pollers);
            // Stopped before the answers are judged, so that the last ones are included and the
            // two numbers in the message belong together.
            pollers.Stop();
            const std::vector<std::string> offLine = pollers.OffLine();
            // The message is built only when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(offLine.empty()) << offLine.size() << " of " << pollers.Answers()
                                         << " GET_INFO answers not on-line, the first: " << offLine.front();
        }
        // The record is read again as a whole; the entry at index violationsBefore is the first
        // one that belongs to this turn.
        const std::vector<std::string> seen = f.violations->Seen();
        EXPECT_EQ(seen.size(), violationsBefore)
            << seen.size() - violationsBefore << " protocol violations, the first: "
            << (seen.size() > violationsBefore ? seen[violationsBefore] : "");
    }
}

// The command comes from the test's own client, so the device has three clients at once. The
// device's content is checked while the pollers are still running.
TEST_P(GetInfoTest, TheLongestCommandEndsWellWhileTwoClientsPollGetInfo) {
    ForEachFamily([&](const Family& f, Pollers&) {
        const std::string reply = Command(f.command);
        EXPECT_EQ(reply.rfind("OK:", 0), 0u) << reply;
        // Compared with an empty text rather than tested for emptiness, so that a failure prints
        // what is amiss.
        EXPECT_EQ(f.wrong(), "");
    });
}

TEST_P(GetInfoTest, TwoClientsPollingAloneSeeTheDeviceOnLine) {
    // This fails only if a poller does not reach its number in time; off-line answers and
    // violations are judged by ForEachFamily afterwards.
    ForEachFamily([&](const Family&, Pollers& pollers) { EXPECT_TRUE(pollers.WaitAnswers(kAloneAnswers)); });
}

INSTANTIATE_TEST_SUITE_P(Sqlite, GetInfoTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
