#include "shell/core/login_item.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAgent, PropertyListWithTheExecutablePathEscaped) {
  EXPECT_EQ(
      launch_agent_plist("/Applications/Tom & Jerry's <MIVRA>/\"MIVRA\".app/Contents/MacOS/mivra"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.tremvik.qira.accelerator</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/Applications/Tom &amp; Jerry&apos;s "
      "&lt;MIVRA&gt;/&quot;MIVRA&quot;.app/Contents/MacOS/mivra</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n");
  // Invalid UTF-8 is replaced before escaping; an already escaped text is escaped again.
  EXPECT_NE(
      launch_agent_plist("/opt/a\xff&amp;b").find("<string>/opt/a\xEF\xBF\xBD&amp;amp;b</string>"),
      std::string::npos);
}

TEST(XdgAutostart, ExecQuotesThePathAsOneArgument) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/mivra", R"(Exec="/usr/bin/mivra")"},
      {"/opt/My Apps/mivra", R"(Exec="/opt/My Apps/mivra")"},
      {"/opt/a\"b`c$HOME\\d/mivra", R"(Exec="/opt/a\\"b\\`c\\$HOME\\\\d/mivra")"},
      {"/opt/100%/%f/mivra", R"(Exec="/opt/100%%/%%f/mivra")"},
      {"/opt/x\nExec=/bin/evil\n/mivra", R"(Exec="/opt/x\nExec=/bin/evil\n/mivra")"},
      {"/opt/tom & jerry's; rm -rf ~|>/mivra", R"(Exec="/opt/tom & jerry's; rm -rf ~|>/mivra")"},
      {"/opt/\xff/mivra", "Exec=\"/opt/\xEF\xBF\xBD/mivra\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autostart_desktop_entry(c.path),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=MIVRA\n" +
                  c.exec +
                  "\n"
                  "X-GNOME-Autostart-enabled=true\n")
        << c.path;
  }
}

TEST(FileLoginItem, EnableWritesTheFileAndDisableRemovesIt) {
  mivra::testing::TempDir dir;
  const fs::path file = dir.path() / "home/Library/LaunchAgents/com.tremvik.qira.accelerator.plist";
  FileLoginItem item(file, std::string("contents\n"));
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(item.set_enabled(false).ok());  // nothing there is success

  ASSERT_TRUE(item.set_enabled(true).ok());
  ASSERT_TRUE(item.set_enabled(true).ok());  // rewritten
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(read_file(file).value(), "contents\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(item.set_enabled(false).ok());
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(fs::exists(file));

  // A directory in the file's place is no entry, and removing it fails with the system's text.
  fs::create_directories(file / "child");
  EXPECT_FALSE(item.enabled());
  const Status removed = item.set_enabled(false);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Directory not empty (os error 39)");
}

TEST(FileLoginItem, ErrorsOfLocatingAreTheAnswers) {
  FileLoginItem homeless(Error{"无法定位当前 macOS 用户目录。"}, std::string("contents"));
  EXPECT_FALSE(homeless.enabled());
  EXPECT_EQ(homeless.set_enabled(true).error(), "无法定位当前 macOS 用户目录。");
  EXPECT_EQ(homeless.set_enabled(false).error(), "无法定位当前 macOS 用户目录。");

  mivra::testing::TempDir dir;
  FileLoginItem no_executable(dir.path() / "entry.desktop",
                              Error{"No such file or directory (os error 2)"});
  EXPECT_EQ(no_executable.set_enabled(true).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(no_executable.set_enabled(false).ok());

  ASSERT_TRUE(write_file(dir.path() / "file", "").ok());
  FileLoginItem under_a_file(dir.path() / "file/autostart/entry.desktop", std::string("x"));
  EXPECT_EQ(under_a_file.set_enabled(true).error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace mivra::shell
