// The record encoding of the booted firmware's messages and node
// properties: the writer's forms byte for byte, the reader's acceptance of
// each form per field family as the host's reader decides it, and the
// reader's refusal of malformed, truncated and hostile input.
#include "HexBytes.hpp"
#include "NopReader.hpp"
#include "NopWriter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using lirra::test::hexBytes;
using lirra::test::hexString;
using namespace lirra::usbemu::firmware;

// Asks for the full width of the member's type whatever the value. Without it the writer takes the
// shortest form that holds the value.
constexpr auto kFull = NopWidth::Full;

// A function per row lets one table reach every writer method. The expected bytes must be spelled
// exactly as hexString prints them, because the comparison is between texts.
struct WriteCase {
    const char* what;
    std::function<void(NopWriter&)> write;
    const char* bytes;
};

// Without the full width, the value and not the method decides the form: writeU64(127) gives one
// byte, while writeU8(255) needs two. The rows sit on the edges of each width. For signed values,
// −64 still fits in one byte and −65 needs a prefix. With the full width, 5 written as a u64 takes
// nine bytes.
TEST(Libnop, WriterPicksTheFormAndWidthAsked) {
    const WriteCase cases[] = {
        {"u 0", [](NopWriter& w) { w.writeU64(0); }, "00"},
        {"u 127", [](NopWriter& w) { w.writeU64(127); }, "7f"},
        {"u 128", [](NopWriter& w) { w.writeU64(128); }, "80 80"},
        {"u 255", [](NopWriter& w) { w.writeU8(255); }, "80 ff"},
        {"u 256", [](NopWriter& w) { w.writeU16(256); }, "81 00 01"},
        {"u 65536", [](NopWriter& w) { w.writeU32(65536); }, "82 00 00 01 00"},
        {"u 2^32", [](NopWriter& w) { w.writeU64(1ull << 32); }, "83 00 00 00 00 01 00 00 00"},
        {"i -1", [](NopWriter& w) { w.writeI8(-1); }, "ff"},
        {"i -64", [](NopWriter& w) { w.writeI32(-64); }, "c0"},
        {"i -65", [](NopWriter& w) { w.writeI32(-65); }, "84 bf"},
        {"i 128", [](NopWriter& w) { w.writeI16(128); }, "85 80 00"},
        {"i -129", [](NopWriter& w) { w.writeI64(-129); }, "85 7f ff"},
        {"i 32768", [](NopWriter& w) { w.writeI32(32768); }, "86 00 80 00 00"},
        {"i min32", [](NopWriter& w) { w.writeI64(INT32_MIN); }, "86 00 00 00 80"},
        {"i 2^31", [](NopWriter& w) { w.writeI64(1ll << 31); }, "87 00 00 00 80 00 00 00 00"},
        {"full u8", [](NopWriter& w) { w.writeU8(5, kFull); }, "80 05"},
        {"full u16", [](NopWriter& w) { w.writeU16(5, kFull); }, "81 05 00"},
        {"full u32", [](NopWriter& w) { w.writeU32(5, kFull); }, "82 05 00 00 00"},
        {"full u64", [](NopWriter& w) { w.writeU64(5, kFull); }, "83 05 00 00 00 00 00 00 00"},
        {"full i8", [](NopWriter& w) { w.writeI8(-1, kFull); }, "84 ff"},
        {"full i16", [](NopWriter& w) { w.writeI16(-1, kFull); }, "85 ff ff"},
        {"full i32", [](NopWriter& w) { w.writeI32(22, kFull); }, "86 16 00 00 00"},
        {"full i64", [](NopWriter& w) { w.writeI64(-2, kFull); }, "87 fe ff ff ff ff ff ff ff"},
        {"f32", [](NopWriter& w) { w.writeF32(1.0f); }, "88 00 00 80 3f"},
        {"f64", [](NopWriter& w) { w.writeF64(1.0); }, "89 00 00 00 00 00 00 f0 3f"},
        {"bools",
         [](NopWriter& w) {
             // Two writes in one row also show that values are appended one after the other with
             // nothing between them.
             w.writeBool(false);
             w.writeBool(true);
         },
         "00 01"},
        {"string", [](NopWriter& w) { w.writeString("video"); }, "bd 05 76 69 64 65 6f"},
        {"binary", [](NopWriter& w) { w.writeBinary(hexBytes("01 02").data(), 2); }, "bc 02 01 02"},
        {"headers",
         [](NopWriter& w) {
             // These calls write only a kind and a count. The writer accepts a structure of 32
             // members followed at once by an array header, so keeping the count in step with what
             // follows is up to the caller.
             w.writeStructure(32);
             w.writeArray(0);
             w.writeMap(1);
         },
         "b9 20 ba 00 bb 01"},
        {"empty", [](NopWriter& w) { w.writeEmpty(); }, "be"},
    };
    for (const WriteCase& c : cases) {
        // Each row gets its own writer, so its bytes hold that row's output and nothing else.
        NopWriter w;
        c.write(w);
        EXPECT_EQ(hexString(w.bytes()), c.bytes) << c.what;
    }
}

// Stands for the reader method to call, so that a table can choose the type of the field at run
// time.
enum class Field { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Bool };

// Reads one value of `field` from `bytes`; its value as text, or nullopt
// when the reader refuses it.
std::optional<std::string> readField(Field field, const std::vector<std::uint8_t>& bytes) {
    NopReader r(bytes.data(), bytes.size());
    // One text form lets the table hold every type. Narrow integers are promoted and print as
    // numbers, a bool prints as 0 or 1, and floating-point values print with six decimals, hence
    // "1.000000". A refused value yields the empty optional whatever the variable holds.
    auto text = [&](bool ok, auto value) { return ok ? std::optional(std::to_string(value)) : std::nullopt; };
    // clang-format off
    switch (field) {
    // The read is a statement of its own in each case because the order in which arguments are
    // evaluated is unspecified. In a single call, the value could be copied before the read had
    // filled it.
    case Field::U8: { std::uint8_t v = 0; const bool ok = r.readU8(v); return text(ok, v); }
    case Field::U16: { std::uint16_t v = 0; const bool ok = r.readU16(v); return text(ok, v); }
    case Field::U32: { std::uint32_t v = 0; const bool ok = r.readU32(v); return text(ok, v); }
    case Field::U64: { std::uint64_t v = 0; const bool ok = r.readU64(v); return text(ok, v); }
    case Field::I8: { std::int8_t v = 0; const bool ok = r.readI8(v); return text(ok, v); }
    case Field::I16: { std::int16_t v = 0; const bool ok = r.readI16(v); return text(ok, v); }
    case Field::I32: { std::int32_t v = 0; const bool ok = r.readI32(v); return text(ok, v); }
    case Field::I64: { std::int64_t v = 0; const bool ok = r.readI64(v); return text(ok, v); }
    case Field::F32: { float v = 0; const bool ok = r.readF32(v); return text(ok, v); }
    case Field::F64: { double v = 0; const bool ok = r.readF64(v); return text(ok, v); }
    case Field::Bool: { bool v = false; const bool ok = r.readBool(v); return text(ok, v); }
    }
    // clang-format on
    return std::nullopt;
}

// The expected value is written as readField prints it, which differs by type.
struct ReadCase {
    const char* bytes;
    Field field;
    std::optional<std::string> value;  // nullopt: refused
};

// Two things decide: the family must match the field, and the encoded width must not exceed the
// field's. The width counts even when the value would fit, so a 1 in eight bytes is refused for a
// U32. One-byte values from 00 to 7f serve signed and unsigned fields alike, and negative ones
// only signed fields. Float and double do not replace each other.
TEST(Libnop, ReaderTakesEachFamilyUpToTheFieldsWidthOnly) {
    // An optional without a value, named so that refusals stand out in the table.
    const std::optional<std::string> refused;
    // The bytes 2c 01 are 44 + 1 × 256 = 300. Under prefix 81 they suit unsigned fields of at
    // least 16 bits, and under 85 signed ones, so the same payload passes or fails by its prefix.
    const ReadCase cases[] = {
        {"7f", Field::U8, "127"},
        {"7f", Field::I8, "127"},
        {"80 ff", Field::U8, "255"},
        {"80 ff", Field::I8, refused},  // an unsigned form for a signed field
        {"81 2c 01", Field::U16, "300"},
        {"81 2c 01", Field::U64, "300"},
        {"81 2c 01", Field::U8, refused},  // wider than the field
        {"81 2c 01", Field::I32, refused},
        {"85 2c 01", Field::I16, "300"},
        {"85 2c 01", Field::U16, refused},   // a signed form for an unsigned field
        {"85 00 80", Field::I32, "-32768"},  // sign-extended from its own width
        {"85 ff 7f", Field::I32, "32767"},
        {"ff", Field::I8, "-1"},
        {"c0", Field::I64, "-64"},
        {"ff", Field::U8, refused},
        {"ff", Field::U64, refused},
        {"84 80", Field::I32, "-128"},
        {"86 ff ff ff ff", Field::I64, "-1"},
        {"86 ff ff ff ff", Field::I16, refused},
        {"83 01 00 00 00 00 00 00 00", Field::U64, "1"},
        {"83 01 00 00 00 00 00 00 00", Field::U32, refused},
        {"87 ff ff ff ff ff ff ff 7f", Field::I64, std::to_string(INT64_MAX)},
        {"88 00 00 80 3f", Field::F32, "1.000000"},
        {"88 00 00 80 3f", Field::F64, refused},
        {"89 00 00 00 00 00 00 f0 3f", Field::F64, "1.000000"},
        {"89 00 00 00 00 00 00 f0 3f", Field::F32, refused},
        {"01", Field::F32, refused},
        {"00", Field::Bool, "0"},
        {"01", Field::Bool, "1"},
        {"02", Field::Bool, refused},
        {"80 01", Field::Bool, refused},
        {"80", Field::U8, refused},  // truncated payload
        {"86 01 02 03", Field::I32, refused},
        {"88 00 00 80", Field::F32, refused},
        {"", Field::U8, refused},
        {"be", Field::U32, refused},
    };
    // The printed number is the position in Field, counted from 0 for U8.
    for (const ReadCase& c : cases)
        EXPECT_EQ(readField(c.field, hexBytes(c.bytes)), c.value) << c.bytes << " as field " << int(c.field);
}

// One reader goes through several values in a row, so each call also shows that the one before it
// stopped at the right byte. The structure header does not limit the reads that follow, and the
// caller reads the members itself.
TEST(Libnop, ReadersOfContainersCheckCountsAndKinds) {
    const auto bytes = hexBytes("b9 03 bd 05 76 69 64 65 6f bc 02 01 02 ba 01 bb 01 00 01");
    NopReader r(bytes.data(), bytes.size());
    std::string text;
    std::vector<std::uint8_t> binary;
    std::uint64_t elements = 0, pairs = 0;
    EXPECT_TRUE(r.expectStructure(3));
    EXPECT_TRUE(r.readString(text));
    EXPECT_EQ(text, "video");
    EXPECT_TRUE(r.readBinary(binary));
    EXPECT_EQ(binary, hexBytes("01 02"));
    EXPECT_TRUE(r.readArray(elements));
    EXPECT_EQ(elements, 1u);
    EXPECT_TRUE(r.readMap(pairs));
    EXPECT_EQ(pairs, 1u);
    // readMap takes only the header. The two bytes left are the key and the value of its one pair.
    EXPECT_EQ(r.remaining(), 2u);

    const std::pair<const char*, bool> headers[] = {
        {"b9 03", true},        {"b9 83 03 00 00 00 00 00 00 00", true},  // the count in a wide form
        {"b9 02", false},                                                 // two members where three are expected
        {"b9 04", false},       {"ba 03", false},                         // not a structure
        {"b9 85 03 00", false},                                           // the count in a signed form
    };
    for (const auto& [header, taken] : headers) {
        // Four zero bytes follow each header, enough members for the counts 2, 3 and 4. A refusal
        // therefore comes from the header itself and not from missing data.
        const auto h = hexBytes(std::string(header) + " 00 00 00 00");
        NopReader hr(h.data(), h.size());
        EXPECT_EQ(hr.expectStructure(3), taken) << header;
    }
}

// A stated length is measured against the bytes that remain before it is used, so a huge count in
// a short input fails at once. Each element takes at least one byte: two pairs need four, and that
// row has only three.
TEST(Libnop, LengthsBeyondTheInputFailBeforeReading) {
    const char* cases[] = {
        "bd 05 76 69",                    // string cut short
        "bc 82 ff ff ff 7f",              // a 2 GiB binary in a few bytes
        "ba 83 ff ff ff ff ff ff ff ff",  // 2^64 − 1 elements
        "bb 02 00 00 00",                 // two pairs need four values
        "bd 85 01 00",                    // a length in a signed form
    };
    for (const char* c : cases) {
        const auto bytes = hexBytes(c);
        NopReader r(bytes.data(), bytes.size());
        EXPECT_FALSE(r.skip()) << c;
        EXPECT_FALSE(r.ok()) << c;
        // The first reader is already spent, so a new one is needed. The string read fails on the
        // length in the string rows and on the kind in the others.
        NopReader s(bytes.data(), bytes.size());
        std::string text;
        EXPECT_FALSE(s.readString(text)) << c;
    }
}

// A failure sticks to the reader, so a caller can chain many reads and check once at the end.
// Outputs of failed reads keep what they held, so defaults set beforehand survive.
TEST(Libnop, AFailureSpendsTheReaderAndLeavesOutputsAlone) {
    const auto bytes = hexBytes("81 2c 01 05");
    NopReader r(bytes.data(), bytes.size());
    // 9 and 7 do not occur as values in the input, so a changed output would be noticed.
    std::uint8_t narrow = 9;
    EXPECT_FALSE(r.readU8(narrow));
    EXPECT_EQ(narrow, 9);
    EXPECT_FALSE(r.ok());
    std::uint32_t wide = 7;
    // A fresh reader would take these bytes as 300 for a 32-bit field. The refusal comes from the
    // earlier failure alone.
    EXPECT_FALSE(r.readU32(wide)) << "a spent reader reads nothing more";
    EXPECT_EQ(wide, 7u);
    EXPECT_FALSE(r.skip());
}

// Skipping has to find the end of a value without knowing its type, from the prefixes and counts
// alone.
TEST(Libnop, SkipPassesOneValueOfEachKind) {
    // The nested row reads as a structure of two members. The first is an array holding 0 and a
    // string of length 0. The second is a map whose one key, 1, leads to a structure with a single
    // empty member.
    const char* values[] = {
        "05",
        "e0",
        "83 01 02 03 04 05 06 07 08",
        "89 00 00 00 00 00 00 f0 3f",
        "bd 02 68 69",
        "bc 00",
        "be",
        "b9 02 ba 02 00 bd 00 bb 01 01 b9 01 be",              // nested structure, array, map
        "b8 01 88 00 00 80 3f",                                // variant: index, value
        "ba 01 b9 06 bd 00 03 b9 02 01 02 00 00 bd 02 68 69",  // a log message list
    };
    for (const char* v : values) {
        // The extra 7e is a complete one-byte value. Exactly one byte must remain, so a skip that
        // stops too early or runs too far is noticed.
        const auto bytes = hexBytes(std::string(v) + " 7e");
        NopReader r(bytes.data(), bytes.size());
        EXPECT_TRUE(r.skip()) << v;
        EXPECT_EQ(r.remaining(), 1u) << v;
    }
    // An unknown kind has to fail the whole skip, because its length is unknown and the reader
    // could not find where the next value begins.
    for (const char* v : {"b5 00", "b6 00", "bf 00", "8a", "b4"}) {
        const auto bytes = hexBytes(v);
        NopReader r(bytes.data(), bytes.size());
        EXPECT_FALSE(r.skip()) << "a kind the host never sends: " << v;
    }
}

// The limit depends on depth and not on the size of the input, so a long chain of nested headers
// is given up at a fixed depth.
TEST(Libnop, SkipBoundsNesting) {
    // Each level is an array of one element, two bytes long, and a single integer lies innermost.
    // 100000 levels therefore make 200001 bytes.
    auto nested = [](int levels) {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0xba, 0x01});
        bytes.push_back(0x00);
        return bytes;
    };
    // The innermost integer counts as a level too: kMaxDepth − 1 arrays plus the integer just
    // reach the limit, and one more array goes over it.
    const auto deepest = nested(NopReader::kMaxDepth - 1);
    NopReader ok(deepest.data(), deepest.size());
    EXPECT_TRUE(ok.skip());
    EXPECT_EQ(ok.remaining(), 0u);
    for (const int levels : {NopReader::kMaxDepth, 100000}) {
        const auto tooDeep = nested(levels);
        NopReader r(tooDeep.data(), tooDeep.size());
        EXPECT_FALSE(r.skip()) << levels;
    }
}

TEST(Libnop, EveryTruncationOfAValueFails) {
    // The project's camera properties as the host sends them: every
    // family, nested structures and an optional.
    const auto whole = hexBytes(
        "b9 1a b9 20 00 03 00 88 00 00 00 00 00 00 b9 03 00 00 00 b9 05 00 00 00 00 00 b9 05 00 00 00 00 00 00 00"
        " 00 00 00 00 00 00 00 b9 03 00 00 00 b9 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ba 00 00 bd 00 00 00"
        " 00 00 81 2c 01 81 2c 01 ff ff ff ff 01 88 00 00 f0 41 00 88 00 00 80 bf 88 00 00 80 bf 01 b9 04 01 02 01"
        " 02 03 03 04 04 04 be");
    // The complete value must pass first and leave nothing over. Otherwise the refusals below
    // could have a cause other than the cut.
    NopReader r(whole.data(), whole.size());
    ASSERT_TRUE(r.skip());
    EXPECT_EQ(r.remaining(), 0u);
    // The outer structure states its number of members, so a cut at any point leaves at least one
    // of them missing or incomplete. Length 0 is included.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        // Each cut is copied into a vector of its own, so the bytes beyond it are not the rest of
        // the same value, and a read past the end cannot quietly succeed on them.
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        NopReader t(cut.data(), cut.size());
        EXPECT_FALSE(t.skip()) << "cut at " << n;
    }
    // With a null pointer the stated size of 5 is disregarded, and the skip fails as it does on
    // empty input.
    NopReader none(nullptr, 5);
    EXPECT_FALSE(none.skip()) << "no data is no bytes";
}

}  // namespace
