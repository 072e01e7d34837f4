// Serial real-time clock chip on the cartridge GPIO port (pins: 0 SCK,
// 1 SIO, 2 CS). Enabled when the ROM carries the clock library's signature;
// it reads the host's local time and keeps the game's settings as an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hardware/cart/gpio.h"
#include "hardware/snapshot_section.h"
#include "platform/host_clock.h"

namespace gba {

// A calendar date-time; `weekday` 0-6 with 0 = Sunday.
using RtcDateTime = ostrel::HostDateTime;

// Clock seconds: counted from 1970-01-01 00:00:00 of the proleptic Gregorian
// calendar, with local time taken as if it were UTC. Out-of-range days roll
// over into the next month (2024-02-30 is 2024-03-01); the weekday is ignored.
int64_t rtc_seconds_from_date(const RtcDateTime& date);
RtcDateTime rtc_date_from_seconds(int64_t seconds);

class GbaRtc : public GpioDevice {
public:
    static constexpr size_t kSnapshotSize = 42;

    // Reads RECOMP_RTC_EPOCH and RECOMP_TRACE_RTC.
    GbaRtc();

    // Enables and starts the clock when the ROM holds "SIIRTC_V" at any
    // offset, unless RECOMP_RTC_OFF is set.
    void detect(const uint8_t* rom, size_t size);
    bool enabled() const override { return enabled_flag; }
    void write(uint8_t pins) override;
    int32_t read(uint8_t pin) override;
    // The clock's reading in clock seconds.
    int64_t now_seconds() const;

    // Guest-time mode: the clock counts 2^24 guest cycles per second.
    void use_guest_clock(int64_t base, uint64_t cycles);
    void advance_guest_clock(uint32_t cycles);

    // Clock part of the BUS0 snapshot section (kSnapshotSize bytes).
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);
    static bool state_in_range(ostrel::SectionReader& in);  // consumes the clock's block

    bool guest_clock = false;
    uint64_t guest_cycles = 0;
    bool enabled_flag = false;  // "enabled"
    uint8_t last_sck = 0;
    uint8_t last_cs = 0;
    uint8_t out_bit = 0;
    uint32_t state = 0;  // 0 idle, 1 command byte, 2 sending data, 3 receiving data
    uint8_t command = 0;
    uint8_t bit_count = 0;
    uint64_t byte_index = 0;
    uint64_t length = 0;
    uint8_t buffer[7] = {};
    uint8_t reg = 0;
    bool lsb_data = false;
    uint8_t status = 0;  // bit 6: 24-hour mode
    int64_t offset_seconds = 0;
    bool started = false;
    int64_t base_seconds = 0;
    int64_t start_host_seconds = 0;
    bool epoch_fixed = false;
    int64_t epoch = 0;
    bool trace = false;

private:
    void start();
    void clock_bit(uint8_t bit);
    void begin_command();
    void fill_read_buffer();
    void commit_write();
    void set_clock(const RtcDateTime& date);
    int64_t reading_without_offset() const;
};

}  // namespace gba
