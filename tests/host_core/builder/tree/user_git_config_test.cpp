// The user's own git settings as the builder's git gets them, with real git as the judge:
// git lists the same settings from the text written again as from ~/.gitconfig itself,
// less the includes, and refuses what is refused.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "host_core/builder/tree/user_git_config.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// git's own listing of the settings in `file`, its includes not followed: "key\nvalue"
// (or "key" for a key without a value) for each, in order.
std::vector<std::string> listed_by_git(const fs::path& file, bool& refused) {
    // The shell helper hands back only output, so a failure of git is turned into a marker text.
    // With -z a NUL ends each entry and a newline parts key from value, so values may themselves
    // hold newlines.
    const std::string out = testing::shell(
        fmt::format("git config --file {} --no-includes --list -z 2>/dev/null || echo '<git refused>'", file.string()));
    // Only the end is looked at, as git may print entries before it meets the error. A listing
    // that succeeds ends with a NUL or is empty, so it cannot look like the marker.
    refused = out.ends_with("<git refused>\n");
    std::vector<std::string> entries;
    if (refused) return entries;
    // For "user.name\nRoot" and its NUL, end is 14 and the next entry begins at 15. The loop
    // relies on every entry being closed by a NUL.
    for (std::size_t at = 0; at < out.size();) {
        const auto end = out.find('\0', at);
        entries.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

// Lower case is enough, because git lists section and key names in lower case: [INCLUDEIF
// "onbranch:main"]Path comes out as includeif.onbranch:main.path. For a key without a value, find
// gives npos and substr takes the whole entry.
bool is_include(const std::string& entry) {
    const std::string key = entry.substr(0, entry.find('\n'));
    return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

TEST(UserGitSettings, GitReadsTheSameSettingsWithoutTheIncludes) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> left_out;
        std::string error;  // empty: read
    };
    // For text that is read, the settings expected come from git itself; the cases state only the
    // include paths left out, in their order in the file.
    const std::vector<Case> cases{
        {"plain settings", "[user]\n\tname = Root\n\temail = root@example.net\n[core]\n\teditor = vi\n", {}, ""},
        {"includes of each kind, between settings",
         "[user]\n\tname = Root\n[include]\n\tpath = .gitconfig.local\n[includeIf \"gitdir:~/work/\"]\n\tpath = "
         "~/work/.gitconfig\n[includeIf \"hasconfig:remote.*.url:https://example.net/**\"]\n\tpath = /etc/team\n"
         "[user]\n\temail = root@example.net\n",
         {".gitconfig.local", "~/work/.gitconfig", "/etc/team"},
         ""},
        {"any case, a key on the header's line, a quoted path",
         "[Include] PATH = a\n[INCLUDEIF \"onbranch:main\"]Path=\"b c\" # theirs\n[includeIf.gitdir]\n\tpath = d\n",
         {"a", "b c", "d"},
         ""},
        {"quotes, escapes, comments, continued lines and keys without a value",
         "[alias]\n\tlg = \"log --graph\" # a comment\n\tq = a\\\n b ; another\n\tt = \"tab\\there\\\\ \\\"q\\\" \"  \n"
         "\tspaced =   a  b   \n\tempty =\n\tflag\n[core]\n\tsshCommand = ssh -i \"/root/.ssh/id ed\"\n",
         {},
         ""},
        {"subsections as written, and git's older dotted form",
         "[url \"https://Git.Example.net/\\\"x\\\\\"]\n\tinsteadOf = gh:\n[remote.Origin]\n\tfetch = a\n\tfetch = b\n"
         "[remote \"origin\"]\n\tfetch = c\n",
         {},
         ""},
        {"line ends of another system and a byte order mark", "\xEF\xBB\xBF[user]\r\n\tname = a\r\n\temail = b\r\n", {}, ""},
        {"a key outside any section", "name = x\n[user]\n\tname = y\n", {}, ""},
        {"an empty file", "", {}, ""},
        {"a header not closed", "[user\n\tname = x\n", {}, "line 1: a section header is not closed"},
        {"a character git refuses in a section name", "[us:er]\n", {}, "line 1: a section name holds a character git refuses"},
        {"a quoted value not closed", "[user]\n\tname = \"open\n", {}, "line 2: a quoted value is not closed"},
        {"an escape git refuses", "[user]\n\tname = a\\q\n", {}, "line 2: a value holds an escape git refuses"},
        {"a key that begins with a digit", "[user]\n\t9name = x\n", {}, "line 2: a line begins with a character git refuses"},
        {"a comment after a key without a value", "[user]\n\tflag # c\n", {},
         "line 2: a key is followed by neither \"=\" nor the end of its line"},
        {"text after a subsection's quote", "[a \"x\"y]\n\tk = 1\n", {}, "line 1: a section header is not closed"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(dir / "gitconfig", c.text);
        bool git_refused = false;
        std::vector<std::string> expected = listed_by_git(dir / "gitconfig", git_refused);
        auto settings = settings_without_includes(c.text);
        if (!c.error.empty()) {
            // git has to refuse the text as well, so that the parser is not stricter than git in
            // these cases.
            EXPECT_TRUE(git_refused) << "git reads what is refused";
            ASSERT_FALSE(settings.has_value());
            EXPECT_EQ(settings.error().display(), c.error);
            continue;
        }
        ASSERT_FALSE(git_refused);
        ASSERT_TRUE(settings.has_value()) << settings.error().display();
        EXPECT_EQ(settings->left_out, c.left_out);
        // --no-includes stops git from following includes but still lists their path keys, so they
        // are taken out here.
        std::erase_if(expected, is_include);
        // Drops keys outside any section, which have no dot before the newline. "name\nx" has no
        // dot, and npos is greater than 4, so it goes; "user.name\ny" has its dot at 4, before the
        // newline at 9, and stays.
        std::erase_if(expected, [](const std::string& entry) { return entry.find('.') > entry.find('\n'); });
        testing::write_file(dir / "written", settings->text);
        bool written_refused = false;
        // The order is compared too, as it matters for keys given more than once, such as the
        // three fetch lines of origin.
        EXPECT_EQ(listed_by_git(dir / "written", written_refused), expected) << settings->text;
        // Checked on its own because a refusal gives an empty list, which would equal what is
        // expected of an empty file.
        EXPECT_FALSE(written_refused) << settings->text;
    }
}

// A NUL byte would end a name or value early for git: such a file is not taken.
TEST(UserGitSettings, AFileHoldingANulByteIsRefused) {
    // The length is given because a string_view made from the literal alone would end at the NUL,
    // after 16 of the 19 characters, and the test would never hand the byte over.
    const auto settings = settings_without_includes(std::string_view("[user]\n\tname = a\0b\n", 19));
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().display(), "line 2: the file holds a NUL byte");
}

}  // namespace
}  // namespace morvane::host_core::builder
