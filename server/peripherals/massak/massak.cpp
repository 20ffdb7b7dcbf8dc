/*
 * Talks to the scale: packs goods and settings into fixed-size records, sends them and judges the
 * answers. Every exchange goes through Request, which sleeps until OnReceive has gathered the
 * expected number of bytes. The larger operations chain requests with &&, so the first failure
 * ends the sequence and `result` keeps its reason. Most start with CheckLink; ReadSettings leaves
 * that to its caller.
 */
#include "server/peripherals/massak/massak.h"

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

namespace {

std::string OemField(const std::string& text, size_t width) {
    return devkit::FitText(devkit::ToOem(CutTo(text, width)), width, '\0');
}

std::string TextOf(std::string_view field) { return devkit::FromOem(devkit::FieldText(field)); }

bool GoodByte(uint8_t b) { return b == 0x77 || b == 0x01 || b == 0x10; }

}  // namespace

// The parts add up to kMassaGoodsSize: 1 + 1 + 3 + 3 + 2 + 3 + 24 + 24 + 1 = 62 bytes.
std::string MassaGoodsRecord(const MassaPlu& plu) {
    std::string r;
    r.push_back(plu.piece ? 1 : 0);
    r.push_back(char(plu.department));
    devkit::PutLittleEndian(r, plu.code, 3);
    devkit::PutLittleEndian(r, plu.price, 3);
    r += std::string(2, '\0');
    const std::string& s = plu.shelfText;
    // Eight characters are read as YYYYMMDD and stored as three binary bytes: the last two digits
    // of the year, the month, the day.
    if (s.size() == 8) {
        const auto number = [&](size_t at, size_t n) { return char(std::atoi(s.substr(at, n).c_str())); };
        r += {number(2, 2), number(4, 2), number(6, 2)};
    } else if (s.size() < 5) {
        // A day count goes low byte first with a zero third byte, so 300 becomes 2C 01 00. Empty
        // text gives three zeros, as does a length that is neither a count nor a date.
        devkit::PutLittleEndian(r, uint64_t(std::atoi(s.c_str())), 2);
        r.push_back('\0');
    } else {
        r += std::string(3, '\0');
    }
    r += OemField(plu.name1, kMassaNameWidth) + OemField(plu.name2, kMassaNameWidth);
    r.push_back('\0');
    return r;
}

std::string MassaSettingsRecord(const MassaSettings& s) {
    std::string r{char(s.weighedDepartment), char(s.pieceDepartment), char(s.barcodeFormat), char(s.printDate),
                  char(s.printPrice), char(s.printMark)};
    r += OemField(s.markCode, 4);
    for (const std::string* t : {&s.advert1, &s.advert2, &s.header1, &s.header2}) r += OemField(*t, kMassaNameWidth);
    return r;
}

MassaSettings ParseMassaSettings(std::string_view r) {
    MassaSettings s;
    // A short record yields the defaults. The offsets below mirror MassaSettingsRecord: six single
    // bytes, four for the mark code, then four texts of 24 ending at 106.
    if (r.size() < kMassaSettingsSize) return s;
    s.weighedDepartment = uint8_t(r[0]);
    s.pieceDepartment = uint8_t(r[1]);
    s.barcodeFormat = uint8_t(r[2]);
    s.printDate = r[3] != 0;
    s.printPrice = r[4] != 0;
    s.printMark = r[5] != 0;
    s.markCode = TextOf(r.substr(6, 4));
    s.advert1 = TextOf(r.substr(10, 24));
    s.advert2 = TextOf(r.substr(34, 24));
    s.header1 = TextOf(r.substr(58, 24));
    s.header2 = TextOf(r.substr(82, 24));
    return s;
}

bool CMassa::Request(std::string_view bytes, size_t expected, std::string* answer) {
    std::unique_lock lock(m_lock);
    // The exchange is set up before the write, so an answer that arrives while Write is still
    // running is counted. The lock is released for the write because OnReceive needs it.
    m_rx.clear();
    m_expected = expected;
    m_complete = false;
    m_answerResult = kMassaOk;
    lock.unlock();
    const bool written = m_port.Write(bytes.data(), bytes.size());
    lock.lock();
    bool ok = written && m_done.wait_for(lock, Timeout("massa.answer", 300ms), [&] { return m_complete; });
    result = !written || !m_complete ? kMassaNoAnswer : m_answerResult;
    m_answers.Set(written && m_complete);
    ok = ok && result == kMassaOk;
    if (ok && answer) *answer = m_rx;
    // Closes the exchange: bytes that come after a timeout are dropped by OnReceive and cannot
    // pass for the next answer.
    m_expected = 0;
    return ok;
}

void CMassa::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    // Bytes nobody waits for belong to no request.
    if (m_expected == 0 || m_complete) return;
    m_rx.append(data, length);
    if (m_rx.size() < m_expected) return;
    // The whole answer is judged, however it was split on the line.
    const uint8_t first = uint8_t(m_rx[0]);
    // Surplus bytes count only if they arrive with the piece that completes the answer; once
    // m_complete is set, later ones are ignored.
    if (m_rx.size() > m_expected) {
        m_answerResult = kMassaUnknown;
    } else if (m_expected == 1) {
        m_answerResult = GoodByte(first) ? kMassaOk : first == 0 ? kMassaBadAnswer : kMassaUnknown;
    } else if (first == 0) {
        // A leading zero marks a bad answer whatever the last byte is.
        m_answerResult = kMassaBadAnswer;
    } else {
        m_answerResult = uint8_t(m_rx.back()) == 0x10 ? kMassaOk : kMassaUnknown;
    }
    m_complete = true;
    m_done.notify_all();
}

bool CMassa::CheckLink() {
    const char check = char(kMassaLinkCheck);
    for (int i = 0; i < 10; ++i)
        if (Request({&check, 1}, 1)) return true;
    // Any mix of failures is reported as no answer. With the default 300 ms wait, a silent scale
    // takes about three seconds to give up on.
    result = kMassaNoAnswer;
    return false;
}

// Chooses what the next record is written to: an item number with either the goods record or a
// text line number. The command and its block are acknowledged separately, one byte each.
bool CMassa::Select(uint16_t npp, uint8_t sub) {
    std::string block;
    devkit::PutLittleEndian(block, npp, 2);
    block.push_back(char(sub));
    return Request(std::string(1, char(kMassaSelect)), 1) && Request(block, 1);
}

bool CMassa::WritePlu(const MassaPlu& plu) {
    // Three bytes could hold more, but the limit is six digits; a larger value is refused before
    // anything is sent.
    if (plu.code > kMassaMaxValue) {
        result = kMassaCodeTooBig;
        return false;
    }
    if (plu.price > kMassaMaxValue) {
        result = kMassaPriceTooBig;
        return false;
    }
    return CheckLink() && Select(plu.npp, kMassaGoodsRecord) && Request(MassaGoodsRecord(plu), 1);
}

bool CMassa::WriteLine(uint16_t npp, uint8_t line, const std::string& text) {
    return CheckLink() && Select(npp, line) && Request(OemField(text, kMassaLineWidth), 1);
}

bool CMassa::WriteSettings(const MassaSettings& settings) {
    return CheckLink() && Request(std::string(1, char(kMassaWriteSettings)), 1) &&
           Request(MassaSettingsRecord(settings), 1);
}

bool CMassa::WriteLabelFormat(char letter, uint8_t length) {
    // The letter travels as its distance from 'A': 'B' is sent as 1.
    const std::string block{char(letter - 'A'), char(length)};
    return CheckLink() && Request(std::string(1, char(kMassaWriteFormat)), 1) && Request(block, 1);
}

std::string CMassa::ReadLabelFormat() {
    std::string answer;
    if (!CheckLink() || !Request(std::string(1, char(kMassaReadFormat)), 4, &answer)) return {};
    // Bytes 1 and 2 carry the letter and the length, so 1 and 40 give "B\t40". LoadPlu depends on
    // this layout.
    return Format("%c\t%u", char(uint8_t(answer[1]) + 'A'), unsigned(uint8_t(answer[2])));
}

bool CMassa::ReadSettings(MassaSettings& settings) {
    std::string answer;
    // The two extra bytes are the leading one and the closing 10; the record between them starts
    // at offset 1.
    if (!Request(std::string(1, char(kMassaReadSettings)), kMassaSettingsSize + 2, &answer)) return false;
    settings = ParseMassaSettings(std::string_view(answer).substr(1, kMassaSettingsSize));
    return true;
}

bool CMassa::ReadTotal(uint16_t npp, uint32_t& total) {
    std::string block, answer;
    devkit::PutLittleEndian(block, npp, 2);
    block.push_back(char(kMassaTotalRecord));
    if (!CheckLink() || !Request(std::string(1, char(kMassaReadTotal)), 1) || !Request(block, 5, &answer)) return false;
    // Of the five bytes, 1 to 3 hold the total, low byte first, and the last must be 10.
    total = uint32_t(devkit::ReadLittleEndian(answer, 1, 3));
    return true;
}
