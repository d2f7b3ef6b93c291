// The chips the wireless adapter model knows, each made with its table's first id unless one is given.
#pragma once

#include "usb/wifi.h"

namespace decsim {

// The 802.11 rates both chips send and hear: the rate in 500 kb/s, the PLCP SIGNAL byte that stands for it
// and the code the receive descriptors carry.
struct wifi_rate {
    uint8_t rate, signal, rx_code;
    bool ofdm;
};
inline constexpr uint8_t wifi_short_preamble = 0x08; // in a DSSS or CCK SIGNAL byte
const wifi_rate* wifi_rate_by_rate(uint8_t rate);
// A DSSS or CCK SIGNAL byte is matched without its short-preamble bit.
const wifi_rate* wifi_rate_by_signal(uint8_t signal, bool ofdm);

std::unique_ptr<usb_wifi> make_ural_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id);
// tables: a directory with the maker's channel tables, from which the model tells the channel; or empty.
std::unique_ptr<usb_wifi> make_rum_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& tables);

// version: the MAC version of the profile (2860, 3070, 3071, 3572, 3593, 5390, 5392, 5592).
std::unique_ptr<usb_wifi> make_run_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& version, const std::string& tables);

// version: 8187 (an RTL8187 of revision 1), 8187d, 8187b-early (an RTL8187B behind an RTL8187 id), 8187b
// (revision B), 8187b-d or 8187b-e; eeprom: 93c46 or 93c56. radio=1 answers as the first RTL8225, any
// other as the RTL8225v2.
std::unique_ptr<usb_wifi> make_urtw_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version, const std::string& eeprom);

// version: 1t1r, 1t2r, 2t2r, umc-a (UMC A-cut), test (a test chip), board1, board2 (the 92C generation's
// boards), 88e or 92e.
std::unique_ptr<usb_wifi> make_urtwn_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                             const std::string& version);

// version: the mode the controller starts in (dfu, ext, net).
std::unique_ptr<usb_wifi> make_atu_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& version);

// version: CHIP:REV, the boot ROM's chip id and revision (43143:2 by default), or running (the firmware
// runs from the start).
std::unique_ptr<usb_wifi> make_bwfm_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version);

// version: 9271 (an AR9271), 9280 or 9287 (the AR7010 bridge with that chip); eeprom=swapped stores the ROM's
// words byte-swapped.
std::unique_ptr<usb_wifi> make_athn_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version, const std::string& eeprom);

// version: long-eeprom, for EEPROM answers that claim more than they carry; or empty.
std::unique_ptr<usb_wifi> make_upgt_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version);

// version: bcdDevice in hexadecimal (4330 by default); tables: a directory with the radio's channel table.
std::unique_ptr<usb_wifi> make_zyd_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& version, const std::string& tables);

// version: dual (the default), 2ghz-2t2r or 2ghz-1t1r, the EEPROM's bands and chains.
std::unique_ptr<usb_wifi> make_otus_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version);

} // namespace decsim
