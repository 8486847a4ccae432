// Language resolution, exact lookup, placeholder keys and the composing helpers of the localization.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift {
namespace {

using Languages = std::vector<std::string>;

std::string thai(std::string_view text) { return ReviewLocalization::localized(text, ReviewLanguage::thai, {}); }

TEST(ReviewLocalizationLanguage, ResolvesTheChoiceAndOnlyTheFirstPreferredLanguage) {
    struct Case {
        ReviewLanguage language;
        Languages preferred;
        bool thai;
    };
    const Case cases[] = {
        {ReviewLanguage::thai, {}, true},
        {ReviewLanguage::thai, {"en-US"}, true},
        {ReviewLanguage::english, {"th-TH"}, false},
        {ReviewLanguage::system, {"th-TH", "en-US"}, true},
        {ReviewLanguage::system, {"en-US", "th-TH"}, false},
        {ReviewLanguage::system, {}, false},
        {ReviewLanguage::system, {"th"}, true},
        {ReviewLanguage::system, {"TH-th"}, true},
        {ReviewLanguage::system, {"th_TH"}, true},
        {ReviewLanguage::system, {"t"}, false},
        {ReviewLanguage::system, {"de-TH"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferred.empty() ? std::string("(none)") : c.preferred.front());
        EXPECT_EQ(ReviewLocalization::prefersThai(c.language, c.preferred), c.thai);
        EXPECT_EQ(ReviewLocalization::localized("Keep both", c.language, c.preferred), c.thai ? "เก็บทั้งหมด" : "Keep both");
    }
}

TEST(ReviewLocalizationLookup, ThaiOfPlainKeysAndEnglishUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"Keep both", "เก็บทั้งหมด"},
        {"Review later", "ตรวจภายหลัง"},
        {"Undo", "ย้อนกลับ"},
        {"System", "ตามระบบ"},
        {"English", "English"},
        {"My protection rules", "Auto ตามกฎของฉัน"},
        {"Safe Exact", "Auto เฉพาะ Exact ที่พร้อม"},
        // The default album title stays as it is.
        {"Lumasift Review", "Lumasift Review"},
        // Not in the table: stays English.
        {"Keep both!", "Keep both!"},
        {"keep both", "keep both"},
        {"", ""},
    };
    for (const auto& [english, expected] : cases) {
        SCOPED_TRACE(english);
        EXPECT_EQ(thai(english), expected);
        EXPECT_EQ(ReviewLocalization::localized(english, ReviewLanguage::english, {"th-TH"}), english);
    }
    // An empty view without storage (a model's "no text") is empty in Thai too.
    EXPECT_EQ(thai(std::string_view()), "");
}

TEST(ReviewLocalizationTemplates, PutTheValuesInTheirPlacesInTheThaiText) {
    const std::pair<std::string, const char*> cases[] = {
        {ReviewLocalization::compose("Group page {0} of {1}", {"2", "5"}), "หน้ากลุ่ม 2 จาก 5"},
        // Both destinations read whole in Thai: no English word is left inside.
        {"Saved selection of 3 asset for a new review album plan. No Photos changes. Reopen requires "
         "revalidation before execution.",
         "บันทึกแผนรูป 3 รายการสำหรับอัลบั้มตรวจรูปใหม่แล้ว ไม่มีการเปลี่ยน Photos เปิดใหม่ต้องตรวจข้อมูลก่อนดำเนินการ"},
        {"Saved selection of 3 asset for an existing review album plan. No Photos changes. Reopen requires "
         "revalidation before execution.",
         "บันทึกแผนรูป 3 รายการสำหรับอัลบั้มตรวจรูปที่มีอยู่แล้ว ไม่มีการเปลี่ยน Photos "
         "เปิดใหม่ต้องตรวจข้อมูลก่อนดำเนินการ"},
        {ReviewLocalization::compose("Decision index: {0} decided · {1} not decided", {"12", "4"}),
         "สถานะการตัดสินใจ: ตัดสินใจแล้ว 12 · ยังไม่ตัดสินใจ 4"},
        {"7 album(s)", "7 อัลบั้ม"},
        // A key met as it stands is found by the exact lookup, placeholders and all.
        {"Group page {0} of {1}", "หน้ากลุ่ม {0} จาก {1}"},
        // Values are inserted untranslated; an empty value is a value.
        {"Captured Keep both", "ถ่ายเมื่อ Keep both"},
        {"Captured ", "ถ่ายเมื่อ "},
        // A value stays within its line: the line under it is a text of its own, which this one is not.
        {"Captured Keep both\nlater", "Captured Keep both\nlater"},
        {"Captured later\nKeep both", "ถ่ายเมื่อ later\nเก็บทั้งหมด"},
        // The longer key wins over "Albums: {0}", which matches too.
        {"Albums: 2 → 4 selected · 5", "Albums: เลือก 2 → 4 · 5"},
        // The specific key wins over the general one that also matches it.
        {"Favorite: Yes → No selected · item 2", "Favorite: เลือก Yes → No · item 2"},
        // Only the general key matches; its Thai text is the same characters.
        {"Title: Beach → Dune", "Title: Beach → Dune"},
        // Both ends are anchored.
        {"xCaptured today", "xCaptured today"},
        {"Captured today.", "ถ่ายเมื่อ today."},
        {"3 album(s) more", "3 album(s) more"},
        {"Group page 2 of", "Group page 2 of"},
        {"Group page 2 of 5 of 6", "หน้ากลุ่ม 2 จาก 5 of 6"},
    };
    for (const auto& [english, expected] : cases) {
        SCOPED_TRACE(english);
        EXPECT_EQ(thai(english), expected);
    }
}

TEST(ReviewLocalizationTemplates, EachValueButTheLastTakesTheShortestTextThatLetsTheWholeTextMatch) {
    // Two colons after the first value: the first value ends at the first colon, the second colon goes to the
    // second value.
    EXPECT_EQ(thai("A: B: C → D selected · E"), "A: เลือก B: C → D · E");
    EXPECT_EQ(thai("Skipped resource unavailable: 2: 3"), "ข้าม resource unavailable: 2: 3");
    // A literal that occurs inside a value: the first value stops at its first occurrence.
    EXPECT_EQ(thai("Selected: 1 · Visited: 2 · Visited: 3 · Skipped: 4"), "เลือก: 1 · ตรวจ: 2 · Visited: 3 · ข้าม: 4");
    // The first occurrence that fits before the anchored end wins, though a later one exists.
    EXPECT_EQ(thai("Stage: a · Last checkpoint: b · Last checkpoint: c"), "ขั้นตอน: a · บันทึกล่าสุด: b · Last checkpoint: c");
    // An inner separator may not share characters with the final one: " recoveries · " and " undo" need a
    // blank each.
    EXPECT_EQ(thai("S · 1 saved choices · 2 groups · 3 recoveries · undo"),
              "S · 1 saved choices · 2 groups · 3 recoveries · undo");
    EXPECT_EQ(thai("S · 1 saved choices · 2 groups · 3 recoveries ·  undo"), "S · บันทึก 1 · 2 กลุ่ม · กู้คืน 3 · ย้อนกลับ ");
}

// The matcher against the anchored pattern with lazy groups within a line that it stands in for, on short
// texts made of the keys' own separators, where a backtracking regular expression is still cheap.
std::string escaped(const std::string& literal) {
    std::string out;
    for (char c : literal) {
        if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> wholeByRegularExpression(const std::string& text) {
    static const std::regex placeholder(R"(\{[0-9]+\})");
    struct Key {
        std::size_t length;
        std::string source, target, prefix;
        std::regex pattern;
    };
    static const std::vector<Key> keys = [] {
        std::vector<Key> made;
        for (const auto& pair : ReviewLocalization::pairs()) {
            const std::string source(pair.english);
            if (source.find("{0}") == std::string::npos) continue;
            std::string pattern = "^";
            std::size_t last = 0;
            for (auto it = std::sregex_iterator(source.begin(), source.end(), placeholder); it != std::sregex_iterator();
                 ++it) {
                pattern += escaped(source.substr(last, static_cast<std::size_t>(it->position()) - last));
                pattern += R"(([^\n]*?))";
                last = static_cast<std::size_t>(it->position() + it->length());
            }
            pattern += escaped(source.substr(last));
            pattern += "$";
            std::size_t length = 0;
            for (char c : source) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            made.push_back(
                {length, source, std::string(pair.thai), source.substr(0, source.find('{')), std::regex(pattern)});
        }
        std::stable_sort(made.begin(), made.end(), [](const Key& a, const Key& b) { return a.length > b.length; });
        return made;
    }();
    for (const auto& pair : ReviewLocalization::pairs())
        if (pair.english == text) return std::string(pair.thai);
    for (const Key& key : keys) {
        if (!text.starts_with(key.prefix)) continue;
        std::smatch match;
        if (!std::regex_search(text, match, key.pattern)) continue;
        std::string result = key.target;
        std::vector<std::smatch> found;
        for (auto it = std::sregex_iterator(key.target.begin(), key.target.end(), placeholder);
             it != std::sregex_iterator(); ++it)
            found.push_back(*it);
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            const std::size_t n = std::stoul(it->str().substr(1));
            if (n + 1 >= match.size()) return std::nullopt;
            result.replace(static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->length()),
                           match[static_cast<int>(n + 1)].str());
        }
        return result;
    }
    return std::nullopt;
}

// The text as a whole, else line by line when every line is a text of the table (no key of several lines can
// be made of the pieces below).
std::string byRegularExpression(const std::string& text) {
    if (auto whole = wholeByRegularExpression(text)) return *whole;
    std::string result;
    for (std::size_t begin = 0;;) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        const auto line = wholeByRegularExpression(text.substr(begin, end - begin));
        if (!line) return text;
        result += *line;
        if (end == text.size()) return result;
        result += '\n';
        begin = end + 1;
    }
}

TEST(ReviewLocalizationTemplates, AgreeWithTheAnchoredLazyPatternOnTextsOfTheKeysSeparators) {
    const std::vector<std::string> pieces = {"Skipped ",
                                             ": ",
                                             " → ",
                                             " selected · ",
                                             " · ",
                                             "Albums: ",
                                             "Favorite: ",
                                             " · Albums: ",
                                             " undo",
                                             " recoveries · ",
                                             " saved choices · ",
                                             " groups · ",
                                             "Item ",
                                             " of ",
                                             "Group page ",
                                             "a",
                                             "2",
                                             " ",
                                             ":",
                                             "·",
                                             "\n"};
    std::mt19937 random(20241214);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int j = 0; j < count; ++j) text += pieces[random() % pieces.size()];
        ASSERT_EQ(thai(text), byRegularExpression(text)) << text;
    }
}

TEST(ReviewLocalizationLimit, TranslatesUpTo16384BytesAndNoLonger) {
    const std::string prefix = "Captured ";
    const std::string atLimit = prefix + std::string(ReviewLocalization::kMaximumTranslatedBytes - prefix.size(), 'x');
    ASSERT_EQ(atLimit.size(), 16384u);
    EXPECT_EQ(thai(atLimit), "ถ่ายเมื่อ " + atLimit.substr(prefix.size()));
    const std::string overLimit = atLimit + "x";
    EXPECT_EQ(thai(overLimit), overLimit);
}

TEST(ReviewLocalizationCompose, FillsNumberedPlaceholdersAndKeepsThoseWithoutValue) {
    EXPECT_EQ(ReviewLocalization::compose("{1} of {0}", {"a", "b"}), "b of a");
    EXPECT_EQ(ReviewLocalization::compose("{0} and {2}", {"a"}), "a and {2}");
    EXPECT_EQ(ReviewLocalization::compose("{x} {} {0", {"a"}), "{x} {} {0");
    EXPECT_EQ(ReviewLocalization::compose("{{0}}", {"a"}), "{a}");
    EXPECT_EQ(ReviewLocalization::compose("{99999999999999999999999}", {"a"}), "{99999999999999999999999}");
    // A value that looks like a placeholder is not filled again.
    EXPECT_EQ(ReviewLocalization::compose("{0}{1}", {"{1}", "b"}), "{1}b");
}

TEST(ReviewLocalizationNumbers, PlainDigitsAndOneDecimalWithAFullStop) {
    EXPECT_EQ(ReviewLocalization::decimal(0), "0");
    EXPECT_EQ(ReviewLocalization::decimal(1234567), "1234567");
    EXPECT_EQ(ReviewLocalization::decimal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // Values and results as C's "%.1f" gives them (checked with Python's "%.1f" % value).
    const std::pair<double, const char*> cases[] = {
        {97.25, "97.2"}, {99.95, "100.0"}, {0.05, "0.1"},
        {-0.04, "-0.0"}, {100, "100.0"},   {1e20, "100000000000000000000.0"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(ReviewLocalization::oneDecimal(value), expected) << value;
    EXPECT_EQ(ReviewLocalization::oneDecimal(std::numeric_limits<double>::max()).size(), 311u);
}

class SystemLanguagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kNames[i]);
        }
    }
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(SystemLanguagesTest, ReadsLanguageListThenTheFirstLocaleVariableSet) {
    EXPECT_EQ(ReviewLocalization::systemPreferredLanguages(), Languages{});
    ::setenv("LANG", "th_TH.UTF-8", 1);
    EXPECT_EQ(ReviewLocalization::systemPreferredLanguages(), Languages{"th_TH"});
    ::setenv("LC_MESSAGES", "en_GB.UTF-8@euro", 1);
    EXPECT_EQ(ReviewLocalization::systemPreferredLanguages(), Languages{"en_GB"});
    ::setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(ReviewLocalization::systemPreferredLanguages(), Languages{});
    ::setenv("LANGUAGE", "th:en_US::POSIX", 1);
    EXPECT_EQ(ReviewLocalization::systemPreferredLanguages(), (Languages{"th", "en_US"}));
    EXPECT_TRUE(ReviewLocalization::prefersThai(ReviewLanguage::system, ReviewLocalization::systemPreferredLanguages()));
}

}  // namespace
}  // namespace lumasift

namespace lumasift {

// A notice with a line of its own under it turns line by line when every line is a text of the table, or a
// run of lines that a key of several lines meets; a key of several lines is still met whole, and a text with
// a line the table does not know stays English.
TEST(ReviewLocalizationLines, ANoticeWithACauseLineUnderItTurnsLineByLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Session could not be closed. History remains unchanged.\nThe disk is full: /data/Trial could not be "
         "written. Free some space and try again; nothing was lost.",
         "ปิดช่วงการตรวจไม่ได้ ประวัติยังคงเดิม\nดิสก์เต็ม: เขียน /data/Trial ไม่ได้ เพิ่มพื้นที่ว่างแล้วลองอีกครั้ง "
         "ไม่มีข้อมูลสูญหาย"},
        {"The engine rejected an incomplete or changed snapshot. Keep both and scan again.\nThe photo library could "
         "not be read: gone",
         "เอนจินปฏิเสธ snapshot ที่ไม่ครบหรือเปลี่ยนไป เก็บทั้งหมดไว้แล้วสแกนอีกครั้ง\nอ่านคลังรูปภาพไม่ได้: gone"},
        // The library's reason for a database file that is a link turns with the line it stands in.
        {"The engine rejected an incomplete or changed snapshot. Keep both and scan again.\nThe photo library could "
         "not be read: the library's database /home/u/Lib/library.sqlite3 is a symbolic link, and a library's "
         "database is read only from its own file: put the file it leads to in its place",
         "เอนจินปฏิเสธ snapshot ที่ไม่ครบหรือเปลี่ยนไป เก็บทั้งหมดไว้แล้วสแกนอีกครั้ง\nอ่านคลังรูปภาพไม่ได้: ฐานข้อมูลของคลัง "
         "/home/u/Lib/library.sqlite3 เป็นลิงก์สัญลักษณ์ และฐานข้อมูลของคลังอ่านจากไฟล์ของตัวเองเท่านั้น "
         "ย้ายไฟล์ที่ลิงก์ชี้ไปมาไว้แทนที่ลิงก์"},
        {"Session could not be closed. History remains unchanged.\nsomething else",
         "Session could not be closed. History remains unchanged.\nsomething else"},
        // The line that access was turned off ends in the command that turns it back on, on a line of its own:
        // the step's text above it and the line with its command both turn.
        {"Decision save was rejected or interrupted. The previous selection is unchanged; validate the current "
         "snapshot before retrying.\nPhotos access to the photo library /home/u/Pictures/Lib was turned off while "
         "Lumasift was open. To turn it back on, run this command in a terminal, then scan again; your decisions "
         "come back and nothing was lost:\n/opt/lumasift-library --library /home/u/Pictures/Lib authorize authorized",
         "การบันทึกการตัดสินใจถูกปฏิเสธหรือถูกขัดจังหวะ ตัวเลือกเดิมยังคงเดิม ตรวจสอบ snapshot ปัจจุบันก่อนลองอีกครั้ง\n"
         "การเข้าถึง Photos ของคลังรูปภาพ /home/u/Pictures/Lib ถูกปิดขณะที่ Lumasift เปิดอยู่ หากต้องการเปิดอีกครั้ง "
         "ให้เรียกใช้คำสั่งนี้ในเทอร์มินัล แล้วสแกนอีกครั้ง การตัดสินใจของคุณจะกลับมา และไม่มีข้อมูลสูญหาย:\n"
         "/opt/lumasift-library --library /home/u/Pictures/Lib authorize authorized"},
        {"Review album selection unavailable or interrupted. Validate the selection before retrying.\nPhotos access "
         "to the photo library /data/Lib was turned off while Lumasift was open. To turn it back on, run this "
         "command in a terminal, then scan again; your decisions come back and nothing was lost:\n"
         "/opt/lumasift-library --library /data/Lib authorize authorized",
         "รูปสำหรับอัลบั้มตรวจรูปใช้ไม่ได้หรือถูกขัดจังหวะ ตรวจสอบรูปที่เลือกก่อนลองอีกครั้ง\n"
         "การเข้าถึง Photos ของคลังรูปภาพ /data/Lib ถูกปิดขณะที่ Lumasift เปิดอยู่ หากต้องการเปิดอีกครั้ง "
         "ให้เรียกใช้คำสั่งนี้ในเทอร์มินัล แล้วสแกนอีกครั้ง การตัดสินใจของคุณจะกลับมา และไม่มีข้อมูลสูญหาย:\n"
         "/opt/lumasift-library --library /data/Lib authorize authorized"},
        // A scan's notice of two lines, whose first line is a text of its own too, with the library's line under
        // it.
        {"The engine rejected an incomplete or changed snapshot. Keep both and scan again.\nThe photo library could "
         "not be read: no photo library at /data/Lib\nThe photo library /data/Lib is gone: it was deleted or moved "
         "away since Lumasift opened it. Put it back in that folder, then scan again; nothing was lost.",
         "เอนจินปฏิเสธ snapshot ที่ไม่ครบหรือเปลี่ยนไป เก็บทั้งหมดไว้แล้วสแกนอีกครั้ง\nอ่านคลังรูปภาพไม่ได้: no photo library "
         "at /data/Lib\nคลังรูปภาพ /data/Lib หายไป: ถูกลบหรือถูกย้ายออกไปหลังจาก Lumasift เปิดคลังนี้ "
         "นำกลับมาไว้ที่โฟลเดอร์เดิม แล้วสแกนอีกครั้ง ไม่มีข้อมูลสูญหาย"},
        // A send's notice with what stood in its way under it, and the line that access was turned off under that.
        {"Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile explicitly.\n/data/Q/"
         "album-queue-v1.json cannot be written: this account may not write there. Make it writable and try again; "
         "nothing was lost.\nPhotos access to the photo library /data/Lib was turned off while Lumasift was open. To "
         "turn it back on, run this command in a terminal, then scan again; your decisions come back and nothing was "
         "lost:\n/opt/lumasift-library --library /data/Lib authorize authorized",
         "ไม่แน่ชัดว่าการเขียนอัลบั้มสำเร็จหรือไม่ ไม่มีการลองใหม่อัตโนมัติ ตรวจสอบใหม่และตรวจทานให้ตรงกันด้วยตนเอง\nเขียน "
         "/data/Q/album-queue-v1.json ไม่ได้: บัญชีนี้ไม่มีสิทธิ์เขียนที่นั่น ทำให้เขียนได้แล้วลองอีกครั้ง ไม่มีข้อมูลสูญหาย\n"
         "การเข้าถึง Photos ของคลังรูปภาพ /data/Lib ถูกปิดขณะที่ Lumasift เปิดอยู่ หากต้องการเปิดอีกครั้ง "
         "ให้เรียกใช้คำสั่งนี้ในเทอร์มินัล แล้วสแกนอีกครั้ง การตัดสินใจของคุณจะกลับมา และไม่มีข้อมูลสูญหาย:\n"
         "/opt/lumasift-library --library /data/Lib authorize authorized"},
        // A line the table does not know under them still keeps the whole notice English.
        {"Review album selection unavailable or interrupted. Validate the selection before retrying.\nPhotos access "
         "to the photo library /data/Lib was turned off while Lumasift was open.\nsomething else",
         "Review album selection unavailable or interrupted. Validate the selection before retrying.\nPhotos access "
         "to the photo library /data/Lib was turned off while Lumasift was open.\nsomething else"},
        // The album queue's key, gone or unreadable to this account, under the queue's notice.
        {"The album queue could not be verified. Its files were kept as they are; member selections and album steps "
         "are unavailable until it is restored. No Photos changes.\nThe album queue's key /data/Q/private-album-key-v1 "
         "is gone, so the queue beside it cannot be checked. Put back a copy of the key you kept, or move the folder "
         "/data/Q aside; the queue starts anew and what it held stays in the moved folder. A new queue does not know the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\".",
         "ตรวจสอบคิวอัลบั้มไม่ได้ ไฟล์ของคิวถูกเก็บไว้ตามเดิม การเลือกรูปและขั้นตอนอัลบั้มใช้ไม่ได้จนกว่าจะกู้คืนคิว ไม่มีการเปลี่ยน "
         "Photos\nคีย์ของคิวอัลบั้ม /data/Q/private-album-key-v1 หายไป จึงตรวจสอบคิวที่อยู่ข้างกันไม่ได้ "
         "นำสำเนาคีย์ที่เก็บไว้กลับมา หรือย้ายโฟลเดอร์ /data/Q ออกไปไว้ที่อื่น คิวจะเริ่มใหม่และข้อมูลเดิมยังอยู่ในโฟลเดอร์ที่ย้าย คิวใหม่ไม่รู้จักอัลบั้มที่ส่งจากคิวนี้: หากต้องการเพิ่มรูปลงในอัลบั้มใดในนั้น ให้เลือกอัลบั้มนั้นใน \"ใช้อัลบั้มที่มีอยู่\""},
        {"The album queue could not be verified. Its files were kept as they are; member selections and album steps "
         "are unavailable until it is restored. No Photos changes.\nThe album queue's key /data/Q/private-album-key-v1 "
         "cannot be read by this account, so the queue beside it cannot be checked. Make it readable by this account "
         "and try again; nothing was lost.",
         "ตรวจสอบคิวอัลบั้มไม่ได้ ไฟล์ของคิวถูกเก็บไว้ตามเดิม การเลือกรูปและขั้นตอนอัลบั้มใช้ไม่ได้จนกว่าจะกู้คืนคิว ไม่มีการเปลี่ยน "
         "Photos\nบัญชีนี้อ่านคีย์ของคิวอัลบั้ม /data/Q/private-album-key-v1 ไม่ได้ จึงตรวจสอบคิวที่อยู่ข้างกันไม่ได้ "
         "ทำให้บัญชีนี้อ่านได้แล้วลองอีกครั้ง ไม่มีข้อมูลสูญหาย"},
    };
    for (const auto& [english, expected] : cases) {
        SCOPED_TRACE(english);
        EXPECT_EQ(thai(english), expected);
    }
}

namespace {

// text with each placeholder "{n}" replaced by a path of its own, as a cause line names a store file. The
// same path goes into the English and the Thai text, so the Thai expected is the table's Thai text filled by
// hand.
std::string withPaths(std::string_view text) {
    std::string filled(text);
    for (char n = '0'; n <= '9'; ++n) {
        const std::string placeholder = std::string("{") + n + "}";
        const std::string path = std::string("/home/u/.local/share/Lumasift/PhotosLibrary-v1/file-") + n + ".json";
        for (std::size_t at = filled.find(placeholder); at != std::string::npos;
             at = filled.find(placeholder, at + path.size()))
            filled.replace(at, placeholder.size(), path);
    }
    return filled;
}

}  // namespace

// Every text of the table stands as a heading, and every text of the table as the line under it: whatever
// heading a notice has and whatever cause it names, each reads in Thai, one under the other. No value takes
// the heading's line, or the line under it.
TEST(ReviewLocalizationLines, EveryHeadingWithEveryLineOfTheTableUnderItTurnsPartByPart) {
    const auto pairs = ReviewLocalization::pairs();
    std::vector<std::string> english;
    std::vector<std::string> expected;
    for (const auto& pair : pairs) {
        english.push_back(withPaths(pair.english));
        expected.push_back(withPaths(pair.thai));
    }
    // Each text alone, filled, reads as its own Thai text: no other key meets it.
    for (std::size_t i = 0; i < english.size(); ++i) ASSERT_EQ(thai(english[i]), expected[i]) << english[i];
    std::size_t wrong = 0;
    std::string notice;
    for (std::size_t heading = 0; heading < english.size(); ++heading) {
        const std::string& thaiHeading = expected[heading];
        for (std::size_t line = 0; line < english.size(); ++line) {
            notice.assign(english[heading]).append("\n").append(english[line]);
            const std::string shown = thai(notice);
            const std::string_view rest = std::string_view(shown).substr(std::min(shown.size(), thaiHeading.size() + 1));
            if (shown.starts_with(thaiHeading) && shown[thaiHeading.size()] == '\n' && rest == expected[line]) continue;
            if (++wrong <= 5) ADD_FAILURE() << notice << "\nturned into\n" << shown;
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << english.size() * english.size() << " notices";
}

}  // namespace lumasift
