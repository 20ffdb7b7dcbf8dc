/*
 * Builds the 256-byte goods and template blocks and sends them over the serial line. WritePlu
 * turns one goods row into a block and hands it to Transfer, which opens the command if asked,
 * writes the block and closes or continues the list. Confirmed blocks the sending thread until
 * OnReceive or OnTimeout settles the awaited echo through flags shared under m_lock.
 */
#include "server/peripherals/mera/mera.h"

#include <thread>

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

namespace {

// Cutting first keeps the count of zeros from wrapping below zero for a code longer than width.
std::string ZeroPadded(const std::string& code, size_t width) {
    const std::string cut(CutTo(code, width));
    return std::string(width - cut.size(), '0') + cut;
}

}  // namespace

size_t MeraCodeWidth(uint8_t prefix) { return prefix == 0 ? 7 : prefix < 10 ? 6 : prefix < 100 ? 5 : 4; }

// Comes to 12 characters for every prefix: prefix 12 leaves five for the code, so code 345 gives
// 000001200345.
std::string MeraBarcode(uint8_t prefix, const std::string& code) {
    if (prefix == 0) return "00000" + ZeroPadded(code, 7);
    const size_t width = MeraCodeWidth(prefix);
    return "00000" + std::to_string(prefix) + ZeroPadded(code, width);
}

// The fields add up to 48 + 168 + 20 + 4 + 6 + 6 + 4 = 256 bytes. The number formats pad but do
// not cut, so a price above kMeraMaxPrice or days above kMeraMaxDays would lengthen the block.
std::string MeraPluBlock(const MeraPlu& plu, uint8_t prefix) {
    std::string b = devkit::FitText(plu.name1, kMeraLineWidth) + devkit::FitText(plu.name2, kMeraLineWidth);
    b += std::string(7 * kMeraLineWidth, ' ');
    b += devkit::FitText(MeraBarcode(prefix, plu.code), 20, '\0');
    b += std::string(4, ' ');
    b += Format("%-6u", unsigned(plu.price));
    b += std::string(6, ' ');
    b += Format("%-4u", unsigned(plu.shelfDays));
    return devkit::ToOem(b);
}

std::string MeraTemplateBlock(const std::string& bottomLine) {
    std::string t = "~*~S2~O31~M04~F240~J-046~D3~~[\n"
                    "~M04~A40@f0\n"
                    "~M04~A40@f1\n"
                    "~J005~M02~A02  @D        @b\n"
                    "~M03~?E~A42~{123456789012}\n"
                    "~J-122~M30~A02 ВЕС\n"
                    "~J007 ЦЕНА\n"
                    "~J020 СТОИМ\n"
                    "~J-117~M37~A12 @m\n"
                    "~J007~A12 @e\n"
                    "~J007~A41 @p\n"
                    "~M04~A40";
    t += devkit::FitText(bottomLine, kMeraLineWidth) + "\n~~]~P0001\n";
    std::string block = devkit::ToOem(t);
    block.resize(kMeraBlockSize, char(0xFF));
    return block;
}

// The wait is armed before the byte goes out, since the echo may arrive before Write returns; the
// lock is free meanwhile so that OnReceive can take it.
bool CMera::Confirmed(uint8_t byte) {
    std::unique_lock lock(m_lock);
    m_awaited = byte;
    m_busy = true;
    m_error = false;
    lock.unlock();
    const char c = char(byte);
    const bool written = m_port.Write(&c, 1);
    lock.lock();
    // The echo comes within the port's event time-out or not at all.
    if (!written || !m_echoed.wait_for(lock, Timeout("mera.echo", 1000ms), [&] { return !m_busy; })) {
        m_busy = false;
        m_error = true;
    }
    return !m_error;
}

bool CMera::Transfer(uint8_t command, const std::string& block, bool finish) {
    if (command != 0) {
        if (!m_port.Write(std::string(10, '\0').data(), 10)) return false;
        if (!Confirmed(command)) return false;
    }
    if (!m_port.Write(block.data(), block.size())) return false;
    // The scale stores the block before it takes the next byte.
    std::this_thread::sleep_for(Timeout("mera.store", 300ms));
    if (finish) return Confirmed(kMeraFinish);
    const char more = char(kMeraMore);
    return m_port.Write(&more, 1);
}

// Three goods sent as First, Middle, Last open the command once, send '?' after the first two
// blocks and '!' after the third.
bool CMera::WritePlu(const MeraPlu& plu, Position position) {
    const bool first = position == Position::Only || position == Position::First;
    const bool finish = position == Position::Only || position == Position::Last;
    return Transfer(first ? kMeraGoods : 0, MeraPluBlock(plu, prefix), finish);
}

void CMera::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    // Only the awaited echo counts; bytes between transfers are nobody's answer.
    if (!m_busy) return;
    // The echo must come as a chunk of its own; the right byte with another beside it counts as an
    // error.
    m_error = !(length == 1 && uint8_t(data[0]) == m_awaited);
    m_busy = false;
    m_echoed.notify_all();
}

void CMera::OnTimeout() {
    std::lock_guard lock(m_lock);
    if (!m_busy) return;
    m_busy = false;
    m_error = true;
    m_echoed.notify_all();
}
