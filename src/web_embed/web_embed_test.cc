/*
 * Checks the table linked into the test through Find and All alone. Asset names carry hashes that
 * change with the content, so the tests take the names from the index document or the listing and
 * check prefixes, types, leading bytes and order. A rebuilt front end passes as long as it keeps
 * that shape.
 */
#include "web_embed/web_embed.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vt::web_embed {
namespace {

TEST(WebEmbedTest, IndexDocumentIsPresentAndNamesItsAssets) {
  const File* index = Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<div id=\"app\"></div>"), std::string_view::npos);

  // Every file the index names is a hashed asset in the tree: two scripts (the one that sends
  // the first requests and the application), one style sheet and the icon.
  const std::map<std::string, std::string_view> types = {
      {"js", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"png", "image/png"}};
  std::map<std::string, std::set<std::string_view>> named;
  const std::string_view html = index->data;
  // `at` is the opening quote and `end` the closing one: with "/assets/a.js" quoted from offset
  // 10, `end` is 23 and the path is the 12 characters from 11.
  for (size_t at = html.find("\"/assets/"); at != std::string_view::npos;
       at = html.find("\"/assets/", at + 1)) {
    const size_t end = html.find('"', at + 1);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view path = html.substr(at + 1, end - at - 1);
    SCOPED_TRACE(std::string(path));
    const std::string kind(path.substr(path.rfind('.') + 1));
    const File* f = Find(path);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->data.empty());
    EXPECT_EQ(path.substr(0, 14), "/assets/index-");
    ASSERT_TRUE(types.contains(kind));
    EXPECT_EQ(f->content_type, types.at(kind));
    // A set, so a file the page names twice, say in a preload and a script tag, counts once.
    named[kind].insert(path);
  }
  EXPECT_EQ(named["js"].size(), 2u);
  EXPECT_EQ(named["css"].size(), 1u);
  EXPECT_EQ(named["png"].size(), 1u);
  EXPECT_NE(html.find("<link rel=\"icon\" type=\"image/png\" href=\"/assets/"),
            std::string_view::npos);
}

// The only file outside /assets/ is the index: the icon and the logo are hashed assets too.
TEST(WebEmbedTest, ImagesCarryTheirFormats) {
  const File* icon = nullptr;
  const File* logo = nullptr;
  for (const File* f : All()) {
    SCOPED_TRACE(std::string(f->path));
    if (f->path != "/index.html") {
      EXPECT_EQ(f->path.substr(0, 8), "/assets/");
    }
    if (f->path.ends_with(".png")) icon = f;
    if (f->path.ends_with(".webp")) logo = f;
  }
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_EQ(icon->data.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->content_type, "image/webp");
  // A RIFF header is the tag, a four-byte length and the form type, so the checks below need 12
  // bytes; substr(8, 4) would throw on fewer than 8.
  ASSERT_GE(logo->data.size(), 12u);
  EXPECT_EQ(logo->data.substr(0, 4), "RIFF");
  EXPECT_EQ(logo->data.substr(8, 4), "WEBP");
}

// Find compares bytes and normalises nothing, so other spellings of the index miss, as do a
// different case and a directory.
TEST(WebEmbedTest, FindMatchesWholeTreeNamesOnly) {
  for (const char* path :
       {"", "/", "index.html", "/index.html/", "//index.html", "/./index.html",
        "/assets/../index.html", "/assets", "/assets/", "/INDEX.HTML", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Find(path), nullptr);
  }
}

TEST(WebEmbedTest, AllListsEveryFileOnceInPathOrder) {
  const std::vector<const File*> all = All();
  ASSERT_GE(all.size(), 5u);  // index, script, style sheet, icon, logo
  std::set<std::string_view> etags;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(std::string(all[i]->path));
    if (i > 0) {
      // Strictly less, so a duplicate path fails here as well as a wrong order.
      EXPECT_LT(all[i - 1]->path, all[i]->path);
    }
    EXPECT_EQ(all[i]->path.front(), '/');
    // Compares addresses, not contents: both functions must point into the same table.
    EXPECT_EQ(Find(all[i]->path), all[i]);
    EXPECT_FALSE(all[i]->content_type.empty());
    // Two quotes and at least one character between them.
    ASSERT_GE(all[i]->etag.size(), 3u);
    EXPECT_EQ(all[i]->etag.front(), '"');
    EXPECT_EQ(all[i]->etag.back(), '"');
    etags.insert(all[i]->etag);
  }
  // The tags derive from content alone, so two files with identical bytes would fail this even
  // under different paths.
  EXPECT_EQ(etags.size(), all.size());
}

// Text files carry a smaller gzip copy made at build time; images, compressed already, none.
TEST(WebEmbedTest, TextFilesCarryAGzipCopy) {
  for (const File* f : All()) {
    SCOPED_TRACE(std::string(f->path));
    const bool image = f->content_type.substr(0, 6) == "image/";
    // Smaller text is left unchecked, since it may have no gzip copy or gain little from one. At
    // exactly 4096 bytes the copy must stay below 2048.
    const bool big_text = !image && f->data.size() >= 4096;
    if (image) {
      EXPECT_TRUE(f->gzip.empty());
    }
    if (big_text) {
      // Ten bytes is the fixed gzip header, which begins with the two magic bytes and 8 for
      // deflate.
      ASSERT_GE(f->gzip.size(), 10u);
      EXPECT_EQ(f->gzip.substr(0, 3), std::string_view("\x1f\x8b\x08", 3));
      EXPECT_LT(f->gzip.size(), f->data.size() / 2);
    }
  }
}

}  // namespace
}  // namespace vt::web_embed
