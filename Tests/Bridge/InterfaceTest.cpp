// The public header as a C++ host sees it, checked against the layout a C
// compiler chose and against the fixed binary interface.
#include "LirraBridge.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
// This array is filled in InterfaceLayout.c by a C compiler. Its values carry no names, so entry i
// has to describe the same size or field as entry i of kLayout. A field added to one list must go
// in at the same place in the other.
extern const size_t lirra_c_layout[];
// The array above is declared without a bound, so sizeof cannot give its length here and the C
// side exports the count.
extern const size_t lirra_c_layout_count;
}

namespace {

struct Slot {
    const char* what;
    size_t cxx;       // as compiled here
    size_t expected;  // the binary interface
};

// The braces fill Slot in declaration order, so the stringized type name becomes what, the
// measured size cxx and n expected.
#define SIZE(type, n)          \
    Slot {                     \
#type, sizeof(type), n \
    }
// Adjacent string literals join, so AT(lirra_controls, iso, 8) is labelled "lirra_controls.iso".
#define AT(type, field, n)                         \
    Slot {                                         \
#type "." #field, offsetof(type, field), n \
    }

// The numbers include padding: the bool at 12 is one byte, yet orientation starts at 16.
// tuning_blob_path at 24 and the total of 32 hold for 8-byte pointers.
const std::vector<Slot> kLayout = {
    SIZE(lirra_open_options, 32),
    AT(lirra_open_options, isp_scale_numerator, 0),
    AT(lirra_open_options, isp_scale_denominator, 4),
    AT(lirra_open_options, fps, 8),
    AT(lirra_open_options, skip_isp_scale, 12),
    AT(lirra_open_options, orientation, 16),
    AT(lirra_open_options, tuning_blob_path, 24),
    SIZE(lirra_device_entry, 136),
    AT(lirra_device_entry, mxid, 0),
    AT(lirra_device_entry, name, 64),
    AT(lirra_device_entry, state, 128),
    AT(lirra_device_entry, openable, 132),
    SIZE(lirra_controls, 88),
    AT(lirra_controls, auto_exposure, 0),
    AT(lirra_controls, exposure_us, 4),
    AT(lirra_controls, iso, 8),
    AT(lirra_controls, exposure_compensation, 12),
    AT(lirra_controls, ae_lock, 16),
    AT(lirra_controls, af_mode, 20),
    AT(lirra_controls, manual_focus, 24),
    AT(lirra_controls, lens_position, 28),
    AT(lirra_controls, af_lens_range, 32),
    AT(lirra_controls, af_lens_min, 36),
    AT(lirra_controls, af_lens_max, 40),
    AT(lirra_controls, awb_mode, 44),
    AT(lirra_controls, manual_white_balance, 48),
    AT(lirra_controls, white_balance_k, 52),
    AT(lirra_controls, awb_lock, 56),
    AT(lirra_controls, anti_banding, 60),
    AT(lirra_controls, sharpness, 64),
    AT(lirra_controls, luma_denoise, 68),
    AT(lirra_controls, chroma_denoise, 72),
    AT(lirra_controls, brightness, 76),
    AT(lirra_controls, contrast, 80),
    AT(lirra_controls, saturation, 84),
    SIZE(lirra_telemetry, 32),
    AT(lirra_telemetry, latency_ms, 0),
    AT(lirra_telemetry, frame_rate, 8),
    AT(lirra_telemetry, exposure_us, 16),
    AT(lirra_telemetry, iso, 20),
    AT(lirra_telemetry, lens_position, 24),
    AT(lirra_telemetry, color_temperature_k, 28),
};

TEST(PublicInterface, RecordLayoutIsFixedAndSameInCAndCxx) {
    // This must be an ASSERT: the loop indexes the C array by the size of kLayout, and a shorter C
    // list would be read past its end.
    ASSERT_EQ(lirra_c_layout_count, kLayout.size());
    for (size_t i = 0; i < kLayout.size(); ++i) {
        SCOPED_TRACE(kLayout[i].what);
        // Both compilers are held to the same constant, so a header change that moves a field
        // alike in C and C++ still fails.
        EXPECT_EQ(kLayout[i].cxx, kLayout[i].expected);
        EXPECT_EQ(lirra_c_layout[i], kLayout[i].expected);
    }
}

TEST(PublicInterface, FieldWidthsAndSignedness) {
    // Offsets cannot tell int32_t from uint32_t or from float. The static_asserts pin the exact
    // types, and a mismatch stops the build instead of failing at run time.
    static_assert(std::is_same_v<decltype(lirra_controls::auto_exposure), bool>);
    static_assert(std::is_same_v<decltype(lirra_controls::brightness), int32_t>);
    static_assert(std::is_same_v<decltype(lirra_telemetry::latency_ms), double>);
    static_assert(std::is_same_v<lirra_device_state, int32_t>);
    static_assert(std::is_same_v<decltype(lirra_device_entry::mxid), char[64]>);
    static_assert(std::is_same_v<lirra_frame_callback, void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t,
                                                                int32_t, int32_t, int64_t, void*, double)>);
    static_assert(std::is_same_v<lirra_boot_log_callback, void (*)(const char*, void*)>);
    // These codes are numbered apart from the XLink states: a booted device is 1 in XLink and 2
    // here.
    EXPECT_EQ(LIRRA_DEVICE_UNKNOWN, 0);
    EXPECT_EQ(LIRRA_DEVICE_BOOTLOADER, 1);
    EXPECT_EQ(LIRRA_DEVICE_BOOTED, 2);
    EXPECT_EQ(LIRRA_DEVICE_FLASH_BOOTED, 3);
    EXPECT_EQ(LIRRA_DEVICE_UNBOOTED, 4);
}

TEST(PublicInterface, NullHandlesAreIgnoredWithoutTouchingTheLastError) {
    // Copied into a string, so that the last check compares text and not a pointer to text that
    // may have changed meanwhile.
    const std::string before = lirra_last_error();
    lirra_close(nullptr);
    lirra_controls controls{};
    lirra_set_controls(nullptr, &controls);
    lirra_trigger_autofocus(nullptr);
    lirra_set_focus_region(nullptr, 0.1f, 0.1f, 0.5f, 0.5f);
    lirra_set_af_region(nullptr, 0.1f, 0.1f, 0.5f, 0.5f);
    lirra_set_exposure_region(nullptr, 0.1f, 0.1f, 0.5f, 0.5f);
    // Recognisable values: a call that cleared or filled its outputs despite the null handle would
    // change "x" or -7.
    char name[8] = "x";
    int speed = -7;
    EXPECT_EQ(lirra_get_info(nullptr, name, sizeof name, &speed, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "x");
    EXPECT_EQ(speed, -7);
    lirra_telemetry t{};
    EXPECT_EQ(lirra_get_telemetry(nullptr, &t), 0);
    EXPECT_EQ(std::string(lirra_last_error()), before);
}

}  // namespace
