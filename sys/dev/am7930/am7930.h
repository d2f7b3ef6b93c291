// The Am79C30 ISDN subscriber controller's audio processor: one 8 kHz mono mu-law stream each way, with
// programmable gains. This core initialises the chip, programs the gains and switches from a set of levels,
// presents them as mixer controls, and offers a byte-by-byte sample path driven by the chip's own sample
// interrupt. An attachment embeds `am7930_state` at the start of its record and supplies register access.
//
// `intr_lock` guards the chip's registers and the block callbacks; `lock` is the audio framework's thread
// lock. In DMA mode `intr_lock` is a spin mutex at IPL_SCHED, since the attachment's DMA interrupt takes it.
#pragma once

#include "dev/audio/audio_if.h"
#include "kern/sync/mutex.h"

struct device;
struct softint_handler;
struct am7930_state;

struct am7930_glue {
    uint8_t (*codec_dread)(am7930_state* sc, int reg);
    void (*codec_dwrite)(am7930_state* sc, int reg, uint8_t value);
};

// Direct registers.
inline constexpr int AM7930_DREG_CR = 0; // written: the command; read: the interrupt register, cleared by it
inline constexpr int AM7930_DREG_IR = 0;
inline constexpr int AM7930_DREG_DR = 1;   // data of the selected indirect register
inline constexpr int AM7930_DREG_BBTB = 5; // B-channel transmit when written, receive when read
inline constexpr int AM7930_DREG_BBRB = 5;

// Indirect registers, by the code written to the command register.
inline constexpr uint8_t AM7930_IREG_INIT = 0x21;
inline constexpr uint8_t AM7930_IREG_MUX_MCR1 = 0x41, AM7930_IREG_MUX_MCR2 = 0x42,
                         AM7930_IREG_MUX_MCR3 = 0x43, AM7930_IREG_MUX_MCR4 = 0x44;
inline constexpr uint8_t AM7930_IREG_MAP_GX = 0x63, AM7930_IREG_MAP_GR = 0x64, AM7930_IREG_MAP_GER = 0x65,
                         AM7930_IREG_MAP_STG = 0x66;
inline constexpr uint8_t AM7930_IREG_MAP_MMR1 = 0x69, AM7930_IREG_MAP_MMR2 = 0x6a,
                         AM7930_IREG_MAP_MMR3 = 0x6c;
inline constexpr uint8_t AM7930_IREG_PP_PPCR1 = 0xc0;

inline constexpr int AM7930_MODE_BYTES = 0, AM7930_MODE_DMA = 1;

struct am7930_state {
    device* dev;
    uint8_t rlevel, plevel, mlevel; // record, play and monitor gain, 0-255
    uint8_t out_port;               // 0 the loudspeaker, 1 the earpiece or headphones
    uint8_t mic_mute;
    const am7930_glue* glue;

    // The byte-by-byte path.
    uint8_t *p_start, *p_end, *p_cur, *p_blkend;
    int p_blksize;
    audio_callback p_intr;
    void* p_arg;
    volatile uint32_t p_done;
    uint8_t *r_start, *r_end, *r_cur, *r_blkend;
    int r_blksize;
    audio_callback r_intr;
    void* r_arg;
    volatile uint32_t r_done;

    mutex lock;
    mutex intr_lock;
    softint_handler* si_cookie;
    uint64_t intrcnt;
};

void am7930_init(am7930_state* sc, int mode);
int am7930_commit_settings(void* hdl);
int am7930_set_port(void* hdl, mixer_control* control);
int am7930_get_port(void* hdl, mixer_control* control);
int am7930_query_devinfo(void* hdl, mixer_device_info* info);
int am7930_get_props(void* hdl);
void am7930_get_locks(void* hdl, mutex** intr, mutex** thread);
int am7930_query_format(void* hdl, audio_hw_format_query* query);
int am7930_set_format(void* hdl, int mode, const audio_pcm_format* play, const audio_pcm_format* record,
                      audio_filter_reg* pfil, audio_filter_reg* rfil);

// The byte-by-byte path, for an attachment whose chip interrupts once per sample.
int am7930_trigger_output(void* hdl, void* start, void* end, int blksize, audio_callback intr, void* arg,
                          const audio_pcm_format* format);
int am7930_trigger_input(void* hdl, void* start, void* end, int blksize, audio_callback intr, void* arg,
                         const audio_pcm_format* format);
int am7930_halt_output(void* hdl);
int am7930_halt_input(void* hdl);
int am7930_hwintr(void* hdl); // from the chip's interrupt: 1 when it was the chip's
void am7930_swintr(void* hdl);

// 16-bit indirect registers take their low byte first.
void am7930_iwrite(am7930_state* sc, uint8_t reg, uint8_t value);
void am7930_iwrite16(am7930_state* sc, uint8_t reg, uint16_t value);
uint8_t am7930_iread(am7930_state* sc, uint8_t reg);
