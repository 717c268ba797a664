// Under Wine: the settings file in the working directory, read at start-up and replaced at exit.
// Each test runs in a fresh, empty folder made the current directory.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "settings/settings_file.h"
#include "read_file/read_file.h"

namespace {

const std::string DefaultText = "[system]\r\nlight = 1\r\nPosWindowX = 0\r\nPosWindowY = 0\r\n";

void writeBytes(const char* name, const std::string& bytes) {
  HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
  CloseHandle(file);
}

// The file's bytes, or "<missing>" when it can't be opened.
std::string readBytes(const char* name) { return readWholeFile(name).value_or("<missing>"); }

std::set<std::string> namesInFolder(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.insert(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

void removeTree(const std::string& folder) {
  for (const std::string& name : namesInFolder(folder)) {
    const std::string path = folder + "\\" + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      removeTree(path);
    } else {
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(path.c_str());
    }
  }
  RemoveDirectoryA(folder.c_str());
}

Settings makeSettings(int light, int x, int y) {
  Settings s;
  s.light = static_cast<std::int8_t>(light);
  s.windowX = x;
  s.windowY = y;
  return s;
}

// Another holder of the file: a thread that opens it for reading and writing with the given
// sharing (none, as a program that locks the file would) and keeps it open until destroyed.
class FileHolder {
 public:
  FileHolder(const char* name, DWORD shareMode) {
    thread_ = std::thread([this, name, shareMode] {
      HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      opened_ = file != INVALID_HANDLE_VALUE;
      ready_ = true;
      while (!release_) Sleep(1);
      if (opened_) CloseHandle(file);
    });
    while (!ready_) Sleep(1);
  }
  ~FileHolder() {
    release_ = true;
    thread_.join();
  }
  bool opened() const { return opened_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
    previous_ = previous;
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::string(temp) + "vek-settings-" + std::to_string(GetCurrentProcessId()) + "-" + test->name();
    removeTree(folder_);
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryA(previous_.c_str());
    removeTree(folder_);
  }
  std::set<std::string> files() const { return namesInFolder(folder_); }

  std::string previous_;
  std::string folder_;
};

}  // namespace

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  Settings s = makeSettings(-7, 123, -456);
  loadSettings(s);
  EXPECT_EQ(s.light, 1);
  EXPECT_EQ(s.windowX, 0);
  EXPECT_EQ(s.windowY, 0);
  EXPECT_TRUE(files().empty());
}

TEST_F(SettingsFile, SaveWritesExactlyTheFourLinesAndLoadReadsThemBack) {
  saveSettings(makeSettings(1, 0, 0));
  EXPECT_EQ(readBytes("Tarnivo.ini"), DefaultText);
  EXPECT_EQ(readBytes("Tarnivo.ini").size(), 53u);

  // A file with more in it is replaced whole; nothing but the file is left in the folder.
  writeBytes("Tarnivo.ini", "\xEF\xBB\xBF; mine\r\n[other]\r\nx = 1\r\n[system]\r\nlight = 9\r\n");
  saveSettings(makeSettings(-56, -300, 85));
  EXPECT_EQ(readBytes("Tarnivo.ini"), "[system]\r\nlight = -56\r\nPosWindowX = -300\r\nPosWindowY = 85\r\n");
  EXPECT_EQ(files(), std::set<std::string>{"Tarnivo.ini"});

  Settings s;
  loadSettings(s);
  EXPECT_EQ(s.light, -56);
  EXPECT_EQ(s.windowX, -300);
  EXPECT_EQ(s.windowY, 85);
}

TEST_F(SettingsFile, ReadsALargeFileWhole) {
  // Several megabytes of comments before the group: the group is found past any read piece.
  std::string text = "\xEF\xBB\xBF";
  const std::string comment = "; " + std::string(1000, 'x') + "\r\n";
  while (text.size() < 3 * 1024 * 1024 + 17) text += comment;
  text += "[System]\nPosWindowX = -2000\nPosWindowY = 1500";
  writeBytes("Tarnivo.ini", text);
  Settings s;
  loadSettings(s);
  EXPECT_EQ(s.light, 1);
  EXPECT_EQ(s.windowX, -2000);
  EXPECT_EQ(s.windowY, 1500);
}

TEST_F(SettingsFile, AFileAnotherProgramHoldsIsReadWhenSharedAndLeftExactlyAsItWas) {
  struct Case {
    const char* holder;
    DWORD shareMode;
    int light, x, y;  // what loading gives
  };
  const Case cases[] = {
      // A program that locks the file: it can't be opened, so the defaults.
      {"no sharing", 0, 1, 0, 0},
      // An editor with the file open for writing, letting others read and write but not delete
      // or rename it: read as it stands.
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, 4, 10, 20},
  };
  const std::string original = "[system]\r\nlight = 4\r\nPosWindowX = 10\r\nPosWindowY = 20\r\n; note\r\n";
  for (const Case& c : cases) {
    writeBytes("Tarnivo.ini", original);
    {
      FileHolder holder("Tarnivo.ini", c.shareMode);
      ASSERT_TRUE(holder.opened()) << c.holder;
      Settings s = makeSettings(-7, 123, -456);
      loadSettings(s);
      EXPECT_EQ(s.light, c.light) << c.holder;
      EXPECT_EQ(s.windowX, c.x) << c.holder;
      EXPECT_EQ(s.windowY, c.y) << c.holder;
      saveSettings(makeSettings(2, 30, 40));
    }
    EXPECT_EQ(readBytes("Tarnivo.ini"), original) << c.holder;
    EXPECT_EQ(files(), std::set<std::string>{"Tarnivo.ini"}) << c.holder;
  }
}

TEST_F(SettingsFile, AReadOnlyFileIsReadAndLeftUnchanged) {
  const std::string original = "[system]\r\nPosWindowX = -300\r\nPosWindowY = 85\r\n[extra]\r\n";
  writeBytes("Tarnivo.ini", original);
  ASSERT_TRUE(SetFileAttributesA("Tarnivo.ini", FILE_ATTRIBUTE_READONLY));
  for (int run = 0; run < 2; ++run) {
    Settings s;
    loadSettings(s);
    EXPECT_EQ(s.light, 1);
    EXPECT_EQ(s.windowX, -300);
    EXPECT_EQ(s.windowY, 85);
    s.windowX = 500;  // the window was moved during the run
    saveSettings(s);
    EXPECT_EQ(readBytes("Tarnivo.ini"), original);
  }
  EXPECT_EQ(files(), std::set<std::string>{"Tarnivo.ini"});
  EXPECT_NE(GetFileAttributesA("Tarnivo.ini") & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(SettingsFile, LeftoversBesideTheFileNeverBlockASaveAndAreLeftAlone) {
  // This process's own first name for a new file, taken by a leftover of an earlier process
  // that had the same id.
  const std::string ownName = "Tarnivo.ini." + std::to_string(GetCurrentProcessId()) + "-0.new";
  struct Case {
    const char* leftover;
    const char* name;
    bool folder;
    DWORD attributes;
  };
  const Case cases[] = {
      {"a save cut off midway", "Tarnivo.ini.new", false, FILE_ATTRIBUTE_NORMAL},
      {"a folder of the old name", "Tarnivo.ini.new", true, 0},
      {"a read-only file of the old name", "Tarnivo.ini.new", false, FILE_ATTRIBUTE_READONLY},
      {"a folder of this process's name", ownName.c_str(), true, 0},
      {"a read-only file of this process's name", ownName.c_str(), false, FILE_ATTRIBUTE_READONLY},
  };
  const std::string cutOff = "[system]\r\nlight = 4\r\nPosWin";
  for (const Case& c : cases) {
    writeBytes("Tarnivo.ini", "[system]\r\nlight = 4\r\n");
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryA(c.name, nullptr)) << c.leftover;
    } else {
      writeBytes(c.name, cutOff);
      ASSERT_TRUE(SetFileAttributesA(c.name, c.attributes)) << c.leftover;
    }
    saveSettings(makeSettings(1, 0, 0));
    EXPECT_EQ(readBytes("Tarnivo.ini"), DefaultText) << c.leftover;
    EXPECT_EQ(files(), (std::set<std::string>{"Tarnivo.ini", c.name})) << c.leftover;
    if (c.folder) {
      EXPECT_NE(GetFileAttributesA(c.name) & FILE_ATTRIBUTE_DIRECTORY, 0u) << c.leftover;
      RemoveDirectoryA(c.name);
    } else {
      EXPECT_EQ(readBytes(c.name), cutOff) << c.leftover;
      SetFileAttributesA(c.name, FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(c.name);
    }
  }
}

TEST_F(SettingsFile, SavesGoThroughWhileAnotherGaugeIsReadingTheFile) {
  // A second gauge starting in the same folder reads the file while this one saves.
  saveSettings(makeSettings(1, 0, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      Settings s;
      loadSettings(s);
      ++reads;
    }
  });
  int lost = 0;
  for (int save = 1; save <= 60; ++save) {
    saveSettings(makeSettings(1, save, 0));
    const std::string expected = "[system]\r\nlight = 1\r\nPosWindowX = " + std::to_string(save) +
                                 "\r\nPosWindowY = 0\r\n";
    if (readBytes("Tarnivo.ini") != expected) ++lost;
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(lost, 0) << "saves lost to a reader";
  EXPECT_EQ(files(), std::set<std::string>{"Tarnivo.ini"});
}
