/*
 * Builds a small 7z archive in a temporary folder and opens members of it through the bundle code.
 * The test covers a readable file, a folder, refused and absent member paths, an absent archive
 * and the empty path given to MakeBundleFile. The two error prefixes are checked because they tell
 * archive failures from member failures.
 */
#include "rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace nimbra::rules::bundle {
namespace {

// Writes a 7z archive with libarchive's writer: a file member and a folder.
std::string Make7z(const std::filesystem::path& at) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  EXPECT_EQ(archive_write_open_filename(a, at.c_str()), ARCHIVE_OK);
  // Writes the header first and then the data, the order libarchive requires; a folder has a
  // header alone.
  auto add = [&](const char* name, std::string_view data, bool dir) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, 946684800, 0);  // 2000-01-01
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("rules", "", true);
  add("rules/ads.txt", "ads.example\n", false);
  // Closing finishes the archive on disk, so callers can open the path once this function returns.
  archive_write_close(a);
  archive_write_free(a);
  return at.string();
}

TEST(Bundle, OpensMembersByPath) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("nimbra-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto archive = Make7z(dir / "bundlemrs.7z");

  auto m = Open("rules/ads.txt", archive);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*(*m)->ReadAll(), "ads.example\n");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>((*m)->ModTime()->time_since_epoch()).count(), 946684800);
  EXPECT_TRUE((*m)->Close());

  auto folder = Open("rules", archive);
  ASSERT_TRUE(folder);
  // A folder can be opened, but reading it gives an error instead of empty text.
  EXPECT_FALSE((*folder)->ReadAll());

  // The first three fail the path check, even though the third would resolve to an existing
  // member; the last is well formed but matches no entry.
  for (const char* bad : {"/rules/ads.txt", "rules//ads.txt", "rules/../rules/ads.txt", "rules/none.txt"}) {
    auto r = Open(bad, archive);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("open path in bundle file error: ")) << r.error().Message();
  }
  // The member path is valid here, so the failure can come from the archive alone.
  auto missing = Open("rules/ads.txt", (dir / "absent.7z").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open bundle file error: ")) << missing.error().Message();
  EXPECT_FALSE(MakeBundleFile(""));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbra::rules::bundle
