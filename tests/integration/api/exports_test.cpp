// Loads libvesk.so the way a host does (dlopen, dlsym by name) and calls the exports that need no server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <string>

#include "support/environment.h"
#include "support/server_process.h"

namespace {

// The exports are found by name at run time, so the compiler can't check these types against the
// library. A changed signature there has to be repeated here by hand.
struct VeskLibrary {
  void* handle = nullptr;
  int (*GetState)() = nullptr;
  int (*GetError)() = nullptr;
  int64_t (*GetSpeed)() = nullptr;
  void (*SetTempDir)(const char*) = nullptr;
  void (*UploadState)() = nullptr;
  void (*TokenInit)(const void*) = nullptr;
  int (*Split)(const char*) = nullptr;
  const char* (*GetToken)(int) = nullptr;
  int (*GetTokenCount)() = nullptr;
};

// Function is deduced from the field passed in, so the cast takes that field's own type. A failed
// assertion returns from this helper alone: the caller goes on to the next name, and the field
// stays null.
template <typename Function>
void Resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  ASSERT_NE(function, nullptr) << name << ": " << dlerror();
}

class Exports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the library's undefined functions at load, so a missing dependency shows
    // up here and not at some later call. RTLD_LOCAL keeps its symbols out of the global scope,
    // which leaves the handle as the way to reach them.
    s_lib.handle = dlopen(VESK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // Has to stop before the lookups: on Linux dlsym takes a null handle as RTLD_DEFAULT and would
    // search the whole process instead.
    ASSERT_NE(s_lib.handle, nullptr) << dlerror();
    Resolve(s_lib.handle, "Vesk_GetState", s_lib.GetState);
    Resolve(s_lib.handle, "Vesk_GetError", s_lib.GetError);
    Resolve(s_lib.handle, "Vesk_GetSpeed", s_lib.GetSpeed);
    Resolve(s_lib.handle, "Vesk_SetTempDir", s_lib.SetTempDir);
    Resolve(s_lib.handle, "Vesk_UploadState", s_lib.UploadState);
    Resolve(s_lib.handle, "Vesk_TokenInit", s_lib.TokenInit);
    Resolve(s_lib.handle, "Vesk_Split", s_lib.Split);
    Resolve(s_lib.handle, "Vesk_GetToken", s_lib.GetToken);
    Resolve(s_lib.handle, "Vesk_GetTokenCount", s_lib.GetTokenCount);
  }
  static void TearDownTestSuite() {
    if (s_lib.handle != nullptr) dlclose(s_lib.handle);
    // The function pointers are worthless once the library is closed, so they are cleared together
    // with the handle.
    s_lib = VeskLibrary();
  }
  // A fatal failure in SetUp makes gtest skip the test body, which would otherwise call through
  // null pointers.
  void SetUp() override { ASSERT_NE(s_lib.handle, nullptr); }

  // False also when stat itself fails, as for a missing path or one too long for the system.
  static bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  // Shared by the tests of a suite, so what one test leaves in the library is there for the next.
  // The derived fixture below is a suite of its own and opens the library again through the
  // inherited static set-up.
  static VeskLibrary s_lib;
};

VeskLibrary Exports::s_lib;

TEST_F(Exports, EveryEntryPointIsThere) {
  const char* names[] = {"Vesk_Login",
                         "Vesk_GetNewVersionUrl",
                         "Vesk_GetState",
                         "Vesk_SetState",
                         "Vesk_GetSpeed",
                         "Vesk_GetError",
                         "Vesk_SetTempDir",
                         "Vesk_SetStop",
                         "Vesk_Close",
                         "Vesk_Download",
                         "Vesk_GetDownloadSize",
                         "Vesk_GetDownloadFileSize",
                         "Vesk_GetDownloadFileName",
                         "Vesk_GetDownloadSizeForServerType",
                         "Vesk_GetDownloadTime",
                         "Vesk_GetDownloadAvgSpeed",
                         "Vesk_GetDownloadThreadCount",
                         "Vesk_GetDownloadSkipSize",
                         "Vesk_Upload",
                         "Vesk_GetUploadSize",
                         "Vesk_UploadSkipSize",
                         "Vesk_UploadState",
                         "Vesk_TokenInit",
                         "Vesk_Split",
                         "Vesk_GetToken",
                         "Vesk_GetTokenCount"};
  // EXPECT rather than ASSERT, so one run names all the missing exports.
  for (const char* name : names) EXPECT_NE(dlsym(s_lib.handle, name), nullptr) << name;
  // Nothing of the library's inside is reachable.
  EXPECT_EQ(dlsym(s_lib.handle, "g_pDownload"), nullptr);
}

TEST_F(Exports, WithoutAJobTheGettersAnswerNoJob) {
  EXPECT_EQ(s_lib.GetState(), 0);
  EXPECT_EQ(s_lib.GetError(), -1);
  EXPECT_EQ(s_lib.GetSpeed(), 0);
  // Without a job this call must change nothing: the getters repeat their earlier answers, 0 and
  // -1.
  s_lib.UploadState();
  EXPECT_EQ(s_lib.GetState(), 0);
  EXPECT_EQ(s_lib.GetError(), -1);
}

TEST_F(Exports, Tokenizer) {
  s_lib.TokenInit(nullptr);
  EXPECT_EQ(s_lib.GetTokenCount(), 0);
  EXPECT_STREQ(s_lib.GetToken(0), "");
  s_lib.Split("x y");
  ASSERT_EQ(s_lib.GetTokenCount(), 2);
  EXPECT_STREQ(s_lib.GetToken(0), "x");
  EXPECT_STREQ(s_lib.GetToken(1), "y");
  // Two tokens make 0 and 1 the valid indexes. Outside them, from the first one past the end to
  // both integer limits, the answer is an empty string and not null.
  for (int index : {2, 3, -1, INT_MIN, INT_MAX}) {
    const char* token = s_lib.GetToken(index);
    ASSERT_NE(token, nullptr) << index;
    EXPECT_STREQ(token, "") << index;
  }
  // Two spaces in a row enclose an empty token, while the trailing space adds none: "a", "", "b".
  s_lib.Split("a  b ");
  ASSERT_EQ(s_lib.GetTokenCount(), 3);
  EXPECT_STREQ(s_lib.GetToken(1), "");
  EXPECT_STREQ(s_lib.GetToken(2), "b");
  int marker = 0;
  s_lib.TokenInit(&marker);  // the argument makes no difference
  EXPECT_EQ(s_lib.GetTokenCount(), 0);
  EXPECT_STREQ(s_lib.GetToken(0), "");
}

TEST_F(Exports, TokenizerTakesNullAndHugeTexts) {
  s_lib.Split("left over");
  // Null counts as a text without tokens: it replaces the two tokens of the call before.
  s_lib.Split(nullptr);
  EXPECT_EQ(s_lib.GetTokenCount(), 0);
  EXPECT_STREQ(s_lib.GetToken(0), "");
  std::string many;
  // 200,000 tokens go in and the first 3000 are kept, so 2999 is the last index that holds one.
  for (int i = 0; i < 200'000; ++i) many += "t ";
  s_lib.Split(many.c_str());
  EXPECT_EQ(s_lib.GetTokenCount(), 3000);
  EXPECT_STREQ(s_lib.GetToken(2999), "t");
  EXPECT_STREQ(s_lib.GetToken(3000), "");
  // The limit is on the number of tokens, not on their length: 8 MiB without a space come back
  // whole as one token.
  const std::string one(8 * 1024 * 1024, 'z');
  s_lib.Split(one.c_str());
  ASSERT_EQ(s_lib.GetTokenCount(), 1);
  EXPECT_EQ(std::string(s_lib.GetToken(0)), one);
  // Empties the list again, as the library stays loaded for the tests that follow.
  s_lib.TokenInit(nullptr);
}

class ExportsTempDir : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    m_strFolder = vesk::test::MakeTempFolder("exports_tempdir");
    ASSERT_FALSE(m_strFolder.empty());
  }
  void TearDown() override {
    // TMPDIR is put back before the folder it may name is deleted.
    m_tmpDir.Restore();
    vesk::test::RemoveTree(m_strFolder);
  }

  std::string m_strFolder;
  vesk::test::SavedEnvironment m_tmpDir{"TMPDIR"};
};

TEST_F(ExportsTempDir, NullCreatesOstraInTheTempFolder) {
  // Null makes the library fall back to TMPDIR, so the variable must point at the test's own
  // folder before the call.
  m_tmpDir.Set(m_strFolder);
  s_lib.SetTempDir(nullptr);
  EXPECT_TRUE(IsDirectory(m_strFolder + "/Ostra"));
}

TEST_F(ExportsTempDir, OnlyATrailingSeparatorCreatesOstra) {
  const std::string with = m_strFolder + "/a/";
  ASSERT_EQ(mkdir((m_strFolder + "/a").c_str(), 0777), 0);
  s_lib.SetTempDir(with.c_str());
  EXPECT_TRUE(IsDirectory(m_strFolder + "/a/Ostra"));
  s_lib.SetTempDir(with.c_str());  // again: an existing folder is fine
  EXPECT_TRUE(IsDirectory(m_strFolder + "/a/Ostra"));

  ASSERT_EQ(mkdir((m_strFolder + "/b").c_str(), 0777), 0);
  // Without the trailing separator no Ostra appears, neither inside b nor beside it; for c, which
  // does not exist, the folder itself is not made either.
  s_lib.SetTempDir((m_strFolder + "/b").c_str());
  EXPECT_FALSE(IsDirectory(m_strFolder + "/b/Ostra"));
  EXPECT_FALSE(IsDirectory(m_strFolder + "/Ostra"));
  s_lib.SetTempDir((m_strFolder + "/c").c_str());
  EXPECT_FALSE(IsDirectory(m_strFolder + "/c"));
}

TEST_F(ExportsTempDir, EmptyAndOverLongFoldersAreTaken) {
  s_lib.SetTempDir("");
  // A single name of 100,000 characters is beyond what Linux file systems accept, so no such
  // folder can come into being. The ordinary folder at the end shows that the library still works
  // after both odd inputs.
  const std::string huge = m_strFolder + "/" + std::string(100'000, 'd') + "/";
  s_lib.SetTempDir(huge.c_str());
  EXPECT_FALSE(IsDirectory(huge));
  EXPECT_EQ(s_lib.GetState(), 0);
  s_lib.SetTempDir((m_strFolder + "/").c_str());
  EXPECT_TRUE(IsDirectory(m_strFolder + "/Ostra"));
}

}  // namespace
