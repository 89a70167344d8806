// The EXIF orientation lookup in each container, and its answer of 1 for everything unusable.
#include <gtest/gtest.h>

#include "image/fixtures.h"

using namespace fixtures;

namespace {

// Wraps the bytes in a MemorySource, so the cases run the in-memory form of exif_orientation; each
// test checks the file-path form on its own at its end.
std::uint32_t orientation_of(const std::string& bytes) { return exif_orientation(MemorySource(as_bytes(bytes))); }

// Builds the smallest PNG the lookup has to walk: the signature, a 13-byte IHDR for a 1 × 1
// picture of 8-bit colour type 2, an eXIf chunk holding the TIFF, then IEND. Every CRC field is
// written as zero, so the orientation is expected to be found without them being checked.
std::string png_with_exif(const std::string& tiff) {
    ByteWriter w(ByteOrder::Big);
    w.text("\x89PNG\r\n\x1a\n").u32(13).text("IHDR").u32(1).u32(1).u8(8).u8(2).u8(0).u8(0).u8(0).u32(0);
    // With an empty TIFF the eXIf chunk is empty. The unusable case cuts the result to 33 bytes, 8
    // of signature plus 8 + 13 + 4 of IHDR, which leaves no eXIf at all.
    w.u32(static_cast<std::uint32_t>(tiff.size())).text("eXIf").text(tiff).u32(0);
    w.u32(0).text("IEND").u32(0);
    return w.bytes();
}

// pad_to(30) makes the VP8X payload exactly 10 bytes: 12 bytes of RIFF header, 8 of chunk header
// and 1 flag byte reach 21, and padding fills it to 30. The RIFF size field stays zero.
std::string webp_with_exif(const std::string& tiff) {
    ByteWriter w;
    w.text("RIFF").u32(0).text("WEBP").text("VP8X").u32(10).u8(8).pad_to(30);
    // The pad byte after the 3-byte ICCP body has to be skipped, or the next chunk header is read
    // one byte early and the EXIF chunk is never reached.
    w.text("ICCP").u32(3).text("abc").u8(0);  // odd chunk, padded
    w.text("EXIF").u32(static_cast<std::uint32_t>(tiff.size())).text(tiff);
    return w.bytes();
}

// ftyp heic/mif1, then meta with hdlr, iinf (one hvc1 item, one Exif item) and iloc, then the item.
std::string heif_with_exif(const std::string& tiff) {
    // The size field counts the 8-byte header of size and type as well as the body.
    auto box = [](std::string_view type, const std::string& body) {
        ByteWriter w(ByteOrder::Big);
        w.u32(static_cast<std::uint32_t>(8 + body.size())).text(type).text(body);
        return w.bytes();
    };
    // A full box header: one version byte, then three zero flag bytes.
    auto full = [](std::uint8_t version) { return ByteWriter(ByteOrder::Big).u8(version).u8(0).u8(0).u8(0).bytes(); };
    std::string ftyp = box("ftyp", "heic" + std::string(4, '\0') + "mif1heic");
    // infe version 2 body: the 16-bit item id, a zero protection index, the four-character item
    // type and an empty name ended by its zero byte.
    std::string infe1 = box("infe", full(2) + ByteWriter(ByteOrder::Big).u16(1).u16(0).text("hvc1").u8(0).bytes());
    std::string infe2 = box("infe", full(2) + ByteWriter(ByteOrder::Big).u16(2).u16(0).text("Exif").u8(0).bytes());
    std::string iinf = box("iinf", full(0) + ByteWriter(ByteOrder::Big).u16(2).bytes() + infe1 + infe2);
    std::string hdlr = box("hdlr", full(0) + std::string(4, '\0') + "pict" + std::string(13, '\0'));
    // The item starts with a 4-byte offset of 6, which skips the six bytes of the Exif prefix to
    // reach the TIFF header.
    std::string item = ByteWriter(ByteOrder::Big).u32(6).text(std::string("Exif\0\0", 6)).text(tiff).bytes();
    // iloc version 1, offset and length 4 bytes, no base offset, no index: two items, one extent each.
    auto iloc_body = [&](std::uint32_t item_offset) {
        ByteWriter w(ByteOrder::Big);
        w.text(full(1)).u16(0x4400).u16(2);
        // Each entry, in order: item id, construction method 0, data reference index 0, one
        // extent, then its offset and length. The hvc1 item gets a single extent of length zero at
        // offset zero.
        w.u16(1).u16(0).u16(0).u16(1).u32(0).u32(0);
        w.u16(2).u16(0).u16(0).u16(1).u32(item_offset).u32(static_cast<std::uint32_t>(item.size()));
        return w.bytes();
    };
    // The iloc box is sized here with a placeholder offset of 0. The offset field is always 4
    // bytes, so the size matches the real box. 8 + 4 is the meta box header plus its full-box
    // header.
    std::size_t meta_size = 8 + 4 + hdlr.size() + iinf.size() + box("iloc", iloc_body(0)).size();
    // The Exif item starts in the file after ftyp, the whole meta box and the 8-byte mdat header.
    std::uint32_t item_offset = static_cast<std::uint32_t>(ftyp.size() + meta_size + 8);
    std::string meta = box("meta", full(0) + hdlr + iinf + box("iloc", iloc_body(item_offset)));
    return ftyp + meta + box("mdat", item);
}

}  // namespace

TEST(Exif, EachContainerYieldsItsOrientation) {
    std::string jpeg = encode_jpeg(pattern_image(8, 8));
    struct Case { std::string name, bytes; std::uint32_t want; };
    const Case cases[] = {
        {"tiff little-endian", exif_tiff(6, ByteOrder::Little), 6},
        {"tiff big-endian", exif_tiff(8, ByteOrder::Big), 8},
        {"tiff BYTE", exif_tiff(3, ByteOrder::Little, 1), 3},
        {"tiff LONG", exif_tiff(5, ByteOrder::Big, 4), 5},
        {"out of range kept", exif_tiff(9), 9},
        {"three SHORTs stored elsewhere", [] {
             // Three SHORTs take 6 bytes, more than the 4 an entry holds inline, so the entry
             // points to offset 26: the 8-byte header plus an IFD of 2 + 12 + 4 bytes. The lookup
             // must follow that offset and take the first of the three values, 6.
             ByteWriter w;
             w.text("II").u16(42).u32(8);
             write_ifd(w, {{0x0112, 3, 3, 26}}, 0);
             return w.u16(6).u16(1).u16(1).bytes();
         }(), 6},
        {"jpeg APP1", with_exif(jpeg, 6), 6},
        {"png eXIf", png_with_exif(exif_tiff(7, ByteOrder::Big)), 7},
        {"webp EXIF", webp_with_exif(exif_tiff(2)), 2},
        {"heif Exif item", heif_with_exif(exif_tiff(6, ByteOrder::Big)), 6},
    };
    // Each case runs to the end even when one fails, and its name shows which one failed.
    for (const Case& c : cases) EXPECT_EQ(orientation_of(c.bytes), c.want) << c.name;

    TempDir dir;
    write_file(dir / "turned.jpg", with_exif(jpeg, 8));
    EXPECT_EQ(exif_orientation(dir / "turned.jpg"), 8u);
}

TEST(Exif, AnythingUnusableGivesOne) {
    std::string jpeg = encode_jpeg(pattern_image(8, 8));
    // The TIFF ends 14 bytes in, so it cannot be read whole.
    std::string cut_tiff = exif_tiff(6).substr(0, 14);
    std::string rw2_like = exif_tiff(6);
    rw2_like[2] = 'U';  // a TIFF-like head whose bytes 2-3 differ is no EXIF container
    struct Case { std::string name, bytes; };
    // The ascii and signed short cases carry a value of 6 yet must still give 1: only the accepted
    // value types count. The far IFD offset points billions of bytes past the 8 bytes given. The
    // heif case is a 16-byte ftyp with nothing after it.
    const Case cases[] = {
        {"empty", ""},
        {"plain jpeg", jpeg},
        {"ascii type", exif_tiff(6, ByteOrder::Little, 2)},
        {"signed short type", exif_tiff(6, ByteOrder::Little, 8)},
        {"cut tiff", cut_tiff},
        {"rw2-like head", rw2_like},
        {"jpeg exif cut", with_exif(jpeg, 6).substr(0, 20)},
        {"gif", "GIF89a\1\0\1\0\0\0\0;"},
        {"ifd offset far away", ByteWriter().text("II").u16(42).u32(0xFFFFFFF0).bytes()},
        {"png without eXIf", png_with_exif("").substr(0, 33)},
        {"heif without meta", std::string("\0\0\0\x10" "ftypmif1\0\0\0\0", 16)},
    };
    for (const Case& c : cases) EXPECT_EQ(orientation_of(c.bytes), 1u) << c.name;
    TempDir dir;
    // A missing file gives the same 1 as unusable bytes, not an error.
    EXPECT_EQ(exif_orientation(dir / "missing.jpg"), 1u);
}
