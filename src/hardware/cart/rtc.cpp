// Real-time clock chip: serial command protocol, BCD registers, and a clock
// that follows the host's local time plus the offset the game has set.
#include "hardware/cart/rtc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/env_switch.h"

namespace gba {

namespace {

// Emulates a serial clock chip whose time is computed on demand as seconds since 1970-01-01.
// write() watches the pins for edges and passes bits to clock_bit(), which calls begin_command()
// after eight command bits; the data bytes then go out of, or come into, a shared buffer. A read
// fills that buffer at once, while a write takes effect in commit_write() after its last byte. The
// time is a base plus the time elapsed, plus offset_seconds, which changes when the game sets the
// clock. detect() starts the clock when it finds the chip's signature in the ROM.
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint8_t kStatus24Hour = 0x40;
constexpr uint8_t kSignature[8] = {'S', 'I', 'I', 'R', 'T', 'C', '_', 'V'};

// Clock arithmetic on stored or environment values wraps instead of
// overflowing.
int64_t wrap_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t floor_div(int64_t a, int64_t b)
{
    // C++ division rounds toward zero, which would put times before 1970 on the wrong day.
    // Rounding down makes -1 / 86400 give -1, so second -1 falls at 23:59:59 of the day before.
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March so that a leap day comes last. For 1970-01-01, y becomes 1969,
    // era 4, yoe 369 and doy 306, and the result is 0.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

uint8_t from_bcd(uint8_t x)
{
    // Digits above 9 are not rejected: 0xFF gives 165, so callers have to limit the result
    // themselves.
    return static_cast<uint8_t>((x >> 4) * 10 + (x & 0xF));
}
uint8_t to_bcd(uint32_t v)
{
    // Keeps the last two decimal digits; 59 becomes 0x59.
    return static_cast<uint8_t>(((v / 10 % 10) << 4) | (v % 10));
}

uint8_t reverse_bits(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((v >> i) & 1));
    return r;
}

// A signed decimal number with at least one digit; out-of-range values
// saturate.
bool parse_epoch(const char* text, int64_t* out)
{
    if (text == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // strtoll() returns 0 for text without a number, so the prefix is walked again to tell that
    // from a real 0. Text after the digits is accepted: "12abc" gives 12.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)) || end == text) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

int64_t host_clock_seconds()
{
    // The local wall-clock fields are converted as they stand, so the count is in local time, not
    // UTC.
    return rtc_seconds_from_date(ostrel::host_local_time());
}

}  // namespace

int64_t rtc_seconds_from_date(const RtcDateTime& date)
{
    const int64_t days = days_from_civil(date.year, date.month, date.day);
    return days * kSecondsPerDay + date.hour * int64_t{3600} + date.minute * int64_t{60} + date.second;
}

RtcDateTime rtc_date_from_seconds(int64_t seconds)
{
    // Rounding down keeps `rest` between 0 and 86399 for times before 1970 too.
    const int64_t days = floor_div(seconds, kSecondsPerDay);
    int64_t rest = seconds - days * kSecondsPerDay;
    RtcDateTime out;
    out.hour = static_cast<uint8_t>(rest / 3600);
    rest %= 3600;
    out.minute = static_cast<uint8_t>(rest / 60);
    out.second = static_cast<uint8_t>(rest % 60);
    // Day 0 was a Thursday, which is 4 when Sunday is 0. The second modulo repairs negative
    // remainders: day -5 gives -1, then 6, a Saturday.
    out.weekday = static_cast<uint8_t>(((days + 4) % 7 + 7) % 7);

    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365. Without that, the last day of an era,
    // 146096, would land in year 400; with it, 145999 / 365 gives 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0, so 10 and 11 are January and February of the next calendar
    // year, hence the extra year added below.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    out.day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
    out.month = static_cast<uint8_t>(month);
    out.year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
    return out;
}

GbaRtc::GbaRtc()
{
    int64_t value = 0;
    const std::optional<std::string> epoch_text = ostrel::env_string("RECOMP_RTC_EPOCH");
    // Text that does not parse leaves the clock on host time.
    if (parse_epoch(epoch_text ? epoch_text->c_str() : nullptr, &value)) {
        epoch_fixed = true;
        epoch = value;
    }
    trace = ostrel::env_is_set("RECOMP_TRACE_RTC");
}

void GbaRtc::detect(const uint8_t* rom, size_t size)
{
    enabled_flag = false;
    if (ostrel::env_is_set("RECOMP_RTC_OFF") || rom == nullptr) return;
    // Adding to the index rather than subtracting from `size` keeps the bound correct for images
    // shorter than the signature.
    for (size_t i = 0; i + sizeof(kSignature) <= size; ++i) {
        if (rom[i] == 'S' && std::memcmp(rom + i, kSignature, sizeof(kSignature)) == 0) {
            enabled_flag = true;
            // A repeated detection must not restart a clock that is already running, as that would
            // lose the offset set by the game.
            if (!started) start();
            return;
        }
    }
}

void GbaRtc::start()
{
    base_seconds = epoch_fixed ? epoch : host_clock_seconds();
    // Base and monotonic start are taken together; later readings add the monotonic difference, so
    // a change to the host's wall clock does not make the running clock jump.
    start_host_seconds = ostrel::host_monotonic_seconds();
    offset_seconds = 0;
    status = static_cast<uint8_t>(status & 0x7F);
    started = true;
}

int64_t GbaRtc::reading_without_offset() const
{
    // The guest clock takes precedence over the other sources and counts 2^24 cycles as one
    // second, so 50331648 cycles add 3.
    if (guest_clock) return wrap_add(static_cast<int64_t>(guest_cycles >> 24), base_seconds);
    if (started) {
        // A fixed epoch does not advance, which makes readings repeatable from run to run.
        const int64_t elapsed = epoch_fixed ? 0 : wrap_sub(ostrel::host_monotonic_seconds(), start_host_seconds);
        return wrap_add(base_seconds, elapsed);
    }
    return epoch_fixed ? epoch : host_clock_seconds();
}

int64_t GbaRtc::now_seconds() const
{
    return wrap_add(reading_without_offset(), offset_seconds);
}

// The offset is left alone, so a time the game has already set shifts along with the new base.
void GbaRtc::use_guest_clock(int64_t base, uint64_t cycles)
{
    guest_clock = true;
    base_seconds = base;
    guest_cycles = cycles;
}

void GbaRtc::advance_guest_clock(uint32_t cycles)
{
    guest_cycles += cycles;
}

// ---- Serial protocol -------------------------------------------------------

void GbaRtc::write(uint8_t pins)
{
    const uint8_t sck = pins & 1;
    const uint8_t sio = (pins >> 1) & 1;
    const uint8_t cs = (pins >> 2) & 1;
    // A rising select line starts a new command whatever state the last transfer was in.
    if (cs && !last_cs) {
        state = 1;
        command = 0;
        bit_count = 0;
    } else if (!cs && last_cs) {
        state = 0;  // a transfer cut short commits nothing
    }
    // Data is sampled on the rising clock edge while selected. This has to follow the select
    // check, so that a write raising both lines delivers its bit to the new command, and precede
    // the update of last_sck, which the edge test needs.
    if (cs && sck && !last_sck) clock_bit(sio);
    last_sck = sck;
    last_cs = cs;
}

int32_t GbaRtc::read(uint8_t pin)
{
    // Data goes out on pin 1; the level holds between clocks because out_bit changes only when a
    // bit is shifted out.
    return pin == 1 ? out_bit : -1;
}

void GbaRtc::clock_bit(uint8_t bit)
{
    // State 1 collects the command, 2 sends the buffer to the game, 3 receives it, and 0 ignores
    // clocks until the next select.
    switch (state) {
    case 1:
        command = static_cast<uint8_t>((command << 1) | bit);
        if (++bit_count >= 8) begin_command();
        return;
    case 2:
    case 3: {
        // Clocks past the last byte are ignored, as are those after a command without data, whose
        // length is 0.
        if (byte_index >= length || byte_index >= sizeof(buffer)) return;
        const unsigned p = lsb_data ? bit_count : 7u - bit_count;
        uint8_t& cell = buffer[byte_index];
        if (state == 2)
            out_bit = (cell >> p) & 1;
        else
            cell = static_cast<uint8_t>((cell & ~(1u << p)) | (static_cast<unsigned>(bit) << p));
        if (++bit_count < 8) return;
        bit_count = 0;
        ++byte_index;
        // Nothing is applied until the whole register has arrived, so a partial date cannot reach
        // the clock.
        if (state == 3 && byte_index == length) commit_write();
        return;
    }
    default: return;
    }
}

void GbaRtc::begin_command()
{
    // A command sent as 0110 first arrives ready to use, with its data least
    // significant bit first; any other is the same byte sent the other way.
    if ((command >> 4) == 6) {
        lsb_data = true;
    } else {
        // A command received as 0xA6 becomes 0x65, which selects register 2 for reading.
        command = reverse_bits(command);
        lsb_data = false;
    }
    reg = (command >> 1) & 7;
    const bool is_read = command & 1;
    bit_count = 0;
    byte_index = 0;
    std::memset(buffer, 0, sizeof(buffer));
    length = reg == 3 ? 3 : reg == 2 ? 7 : reg == 1 ? 1 : 0;
    // Register 0 acts as soon as it is addressed, for reads and writes alike. Dropping the offset
    // takes the clock back to its base time.
    if (reg == 0) {
        status = 0;
        offset_seconds = 0;
    }
    if (is_read) {
        // The time is captured once per command, so a second passing during the transfer cannot
        // mix old and new fields.
        fill_read_buffer();
        state = 2;
    } else {
        state = 3;
    }
    if (trace)
        std::fprintf(stderr, "rtc: cmd reg=%u %s len=%zu %s\n", static_cast<unsigned>(reg), is_read ? "read" : "write",
                     static_cast<size_t>(length), lsb_data ? "msb" : "lsb");
}

void GbaRtc::fill_read_buffer()
{
    if (reg == 1) {
        buffer[0] = status;
        return;
    }
    if (reg != 2 && reg != 3) return;
    const RtcDateTime now = rtc_date_from_seconds(now_seconds());
    uint8_t hour;
    if (status & kStatus24Hour) {
        hour = to_bcd(now.hour);
    } else {
        // In 12-hour mode midnight and noon both show as 12, and bit 7 marks the afternoon: 0:00
        // gives 0x12, 12:00 gives 0x92 and 15:00 gives 0x83.
        const uint32_t h12 = now.hour % 12 == 0 ? 12 : now.hour % 12;
        hour = static_cast<uint8_t>(to_bcd(h12) | (now.hour >= 12 ? 0x80 : 0));
    }
    uint8_t* time = buffer;
    if (reg == 2) {
        // The extra 100 keeps a negative year in range: -1 gives 99.
        buffer[0] = to_bcd(static_cast<uint32_t>((now.year % 100 + 100) % 100));
        buffer[1] = to_bcd(now.month);
        buffer[2] = to_bcd(now.day);
        buffer[3] = now.weekday;
        // Register 2 puts four date bytes before the time, while register 3 starts with the hour.
        time = buffer + 4;
    }
    time[0] = hour;
    time[1] = to_bcd(now.minute);
    time[2] = to_bcd(now.second);
}

void GbaRtc::commit_write()
{
    if (reg == 1) {
        status = buffer[0];
        return;
    }
    if (reg != 2 && reg != 3) return;
    RtcDateTime date;
    const uint8_t* time = buffer;
    if (reg == 2) {
        date.year = 2000 + from_bcd(buffer[0]);
        date.month = std::clamp<uint8_t>(from_bcd(buffer[1]), 1, 12);
        // The day is not checked against the month; an excess rolls over in the conversion to
        // seconds, so 31 February 2023 becomes 3 March. The weekday byte in buffer[3] is ignored,
        // since it is derived from the date.
        date.day = std::clamp<uint8_t>(from_bcd(buffer[2]), 1, 31);
        time = buffer + 4;
    } else {
        // A time-only write keeps the date the clock currently shows.
        date = rtc_date_from_seconds(now_seconds());
    }
    // The mask drops the afternoon flag before decoding. In 12-hour mode 0x92 decodes to 12,
    // becomes 0 modulo 12, and the flag makes it 12 again, which is noon.
    const uint8_t h = time[0];
    if (status & kStatus24Hour)
        date.hour = std::min<uint8_t>(from_bcd(h & 0x3F), 23);
    else
        date.hour = static_cast<uint8_t>(from_bcd(h & 0x3F) % 12 + ((h & 0x80) ? 12 : 0));
    date.minute = std::min<uint8_t>(from_bcd(time[1]), 59);
    date.second = std::min<uint8_t>(from_bcd(time[2]), 59);
    set_clock(date);
}

void GbaRtc::set_clock(const RtcDateTime& date)
{
    const int64_t seconds = rtc_seconds_from_date(date);
    // Measured against the same base that now_seconds() adds the offset to,
    // so the clock reads back what was set.
    offset_seconds = wrap_sub(seconds, reading_without_offset());
    if (trace) {
        const RtcDateTime set = rtc_date_from_seconds(seconds);
        std::fprintf(stderr, "rtc: clock set to %04d-%02u-%02u %02u:%02u:%02u (offset %lld s)\n", set.year,
                     static_cast<unsigned>(set.month), static_cast<unsigned>(set.day), static_cast<unsigned>(set.hour),
                     static_cast<unsigned>(set.minute), static_cast<unsigned>(set.second),
                     static_cast<long long>(offset_seconds));
    }
}

// ---- BUS0 sub-block --------------------------------------------------------

void GbaRtc::save_state(std::vector<uint8_t>& out) const
{
    // The order and widths here must match both load_state() and state_in_range().
    out.push_back(enabled_flag ? 1 : 0);
    out.push_back(last_sck);
    out.push_back(last_cs);
    out.push_back(out_bit);
    out.push_back(static_cast<uint8_t>(state));
    out.push_back(command);
    out.push_back(bit_count);
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(byte_index));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(byte_index >> 32));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(length));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(length >> 32));
    out.insert(out.end(), buffer, buffer + sizeof(buffer));
    out.push_back(reg);
    out.push_back(lsb_data ? 1 : 0);
    out.push_back(status);
    // Base, elapsed time and offset are stored as a single reading, because the host's monotonic
    // start value means nothing in another session.
    const uint64_t seconds = static_cast<uint64_t>(now_seconds());
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(seconds));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(seconds >> 32));
    out.push_back(started ? 1 : 0);
}

void GbaRtc::load_state(ostrel::SectionReader& reader)
{
    enabled_flag = reader.u8() != 0;
    last_sck = reader.u8() != 0;
    last_cs = reader.u8() != 0;
    out_bit = reader.u8() & 1;
    state = reader.u8();
    command = reader.u8();
    bit_count = reader.u8();
    byte_index = reader.u64();
    length = reader.u64();
    for (uint8_t& b : buffer) b = reader.u8();
    reg = reader.u8();
    lsb_data = reader.u8() != 0;
    status = reader.u8();
    const int64_t seconds = static_cast<int64_t>(reader.u64());
    started = reader.u8() != 0;

    // The saved reading already includes the offset, so it becomes the new base and the offset
    // goes back to zero. On the host clock, time resumes from the saved moment without counting
    // the time since the save.
    base_seconds = seconds;
    start_host_seconds = ostrel::host_monotonic_seconds();
    offset_seconds = 0;
    // A foreign payload must not steer the protocol outside its buffer.
    byte_index = std::min<uint64_t>(byte_index, sizeof(buffer));
    length = std::min<uint64_t>(length, sizeof(buffer));
    // An unknown state becomes idle, and the chip then waits for the next select.
    if (state > 3) state = 0;
    if (bit_count > 7) bit_count = 0;
    reg &= 7;
}

bool GbaRtc::state_in_range(ostrel::SectionReader& in)
{
    // Walks the layout written by save_state() without changing the clock. These four bytes are
    // the enabled flag, both last line levels and the output bit, for which any value will do.
    for (int i = 0; i < 4; ++i) in.u8();
    const uint8_t saved_state = in.u8();
    in.u8();
    const uint8_t saved_bits = in.u8();
    const uint64_t saved_index = in.u64();
    const uint64_t saved_length = in.u64();
    // Values are judged only while the reader is still good, so truncated data is not reported
    // here; the caller has to look at in.ok as well. On failure the reader is left partway through
    // the block.
    if (in.ok && (saved_state > 3 || saved_bits > 7 || saved_index > sizeof(buffer) || saved_length > sizeof(buffer))) {
        return false;
    }
    for (size_t i = 0; i < sizeof(buffer); ++i) in.u8();
    const uint8_t saved_reg = in.u8();
    if (in.ok && saved_reg > 7) return false;
    // Skips the bit order flag, the status, the eight bytes of the time and the started flag,
    // leaving the reader just past this block.
    for (int i = 0; i < 2 + 8 + 1; ++i) in.u8();
    return true;
}

}  // namespace gba
