#include "web_embed/web_embed.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vt::web_embed {
namespace {

TEST(WebEmbedTest, IndexDocumentIsPresentAndNamesItsAssets) {
  const File* index = Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<div id=\"app\"></div>"), std::string_view::npos);
  EXPECT_NE(index->data.find("href=\"/icon.png\""), std::string_view::npos);

  // The index names exactly one script and one style sheet, and both are in the tree.
  std::set<std::string> kinds;
  const std::string_view html = index->data;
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
    EXPECT_EQ(f->content_type,
              kind == "js" ? "application/javascript; charset=utf-8" : "text/css; charset=utf-8");
    EXPECT_TRUE(kinds.insert(kind).second) << "named twice";
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"css", "js"}));
}

TEST(WebEmbedTest, ImagesCarryTheirFormats) {
  const File* icon = Find("/icon.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_EQ(icon->data.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

  const File* logo = Find("/logo.webp");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->content_type, "image/webp");
  ASSERT_GE(logo->data.size(), 12u);
  EXPECT_EQ(logo->data.substr(0, 4), "RIFF");
  EXPECT_EQ(logo->data.substr(8, 4), "WEBP");
}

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
      EXPECT_LT(all[i - 1]->path, all[i]->path);
    }
    EXPECT_EQ(all[i]->path.front(), '/');
    EXPECT_EQ(Find(all[i]->path), all[i]);
    EXPECT_FALSE(all[i]->content_type.empty());
    ASSERT_GE(all[i]->etag.size(), 3u);
    EXPECT_EQ(all[i]->etag.front(), '"');
    EXPECT_EQ(all[i]->etag.back(), '"');
    etags.insert(all[i]->etag);
  }
  EXPECT_EQ(etags.size(), all.size());
}

// Text files carry a smaller gzip copy made at build time; images, compressed already, none.
TEST(WebEmbedTest, TextFilesCarryAGzipCopy) {
  for (const File* f : All()) {
    SCOPED_TRACE(std::string(f->path));
    const bool image = f->content_type.substr(0, 6) == "image/";
    const bool big_text = !image && f->data.size() >= 4096;
    if (image) {
      EXPECT_TRUE(f->gzip.empty());
    }
    if (big_text) {
      ASSERT_GE(f->gzip.size(), 10u);
      EXPECT_EQ(f->gzip.substr(0, 3), std::string_view("\x1f\x8b\x08", 3));
      EXPECT_LT(f->gzip.size(), f->data.size() / 2);
    }
  }
}

}  // namespace
}  // namespace vt::web_embed
