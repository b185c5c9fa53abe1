/*
 * Builds SVG documents for tests and a bench of the branding SVG rasteriser: a wrapper that puts a
 * body inside a 64 x 64 root declaring the SVG, XLink and XInclude namespaces, string helpers for
 * repetition and base64, canary files, and a table of named generators. Each table entry's lambda
 * takes a folder other than the SVG's own and returns document text. Entries that reference
 * external files name either files beside the SVG or files in that other folder. plant_canaries
 * has to run on both folders before a table document is drawn, so that any file the renderer reads
 * puts visible content into the picture.
 */
#pragma once
// SVG files for the branding SVG's tests and bench: the hostile table, the files they name and
// small builders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image_support.hpp"

namespace traytest {

// Opening tag shared by every document here; the xlink and xi prefixes are declared so the entries
// using xlink:href and xi:include parse as namespaced attributes and elements.
inline const char* SVG_START =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
    "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">";
inline const char* SVG_END = "</svg>";

// No escaping is done: body is pasted raw between the fixed tags, so callers supply well-formed
// markup.
inline std::string svg(const std::string& body) { return SVG_START + body + SVG_END; }

// Concatenates n copies; reserving s.size() * n up front keeps the 300,000-copy entries from
// reallocating over and over.
inline std::string repeated(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Base64 with '=' padding, three input bytes a step. Example: a lone trailing byte 'M' (0x4D)
// gives v = 0x4D0000, so digits 19 and 16 ('T' and 'Q'), then '==' because i + 1 and i + 2 fall
// past the end.
inline std::string base64(const std::string& data) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Bytes are widened through unsigned char so that values of 0x80 and up do not sign-extend
    // into the upper bits.
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < data.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? digits[v & 63] : '=';
  }
  return out;
}

// Files an SVG could name, each of which would draw something if it were read: beside the SVG
// and in a folder elsewhere.
inline void plant_canaries(const fs::path& folder) {
  // Each canary matches one kind of reference: a picture for image and feImage, an SVG holding
  // element id a for use, text for XInclude and SYSTEM entities, CSS turning class c red, and a
  // DTD defining entity w.
  kxtest::write_file(folder / "canary.png", png_bytes(8, 8, RED));
  kxtest::write_file(folder / "canary.svg", svg("<rect id=\"a\" width=\"64\" height=\"64\" fill=\"red\"/>"));
  kxtest::write_file(folder / "canary.txt", "WWWW");
  kxtest::write_file(folder / "canary.css", ".c { fill: red }");
  kxtest::write_file(folder / "canary.dtd", "<!ENTITY w \"WWWW\">");
}

// One table row: a label for test traces, and a generator given the other folder where canaries
// also lie.
struct Hostile {
  const char* name;
  std::function<std::string(const fs::path& elsewhere)> text;
};

// Files that cost librsvg far more memory or time than the bounds allow, and files that name
// files outside themselves. Each is refused, runs out of its bounds or draws nothing.
inline const std::vector<Hostile>& hostile_svgs() {
  // Built once on first call and kept for the program's life; the large strings are made only when
  // a test calls an entry's generator.
  static const std::vector<Hostile> table = {
      {"300,000 empty groups", [](const fs::path&) { return svg(repeated("<g/>", 300000)); }},
      {"200,000 squares",
       [](const fs::path&) {
         std::string body;
         // Positions wrap on a 64 x 64 grid, so the 200,000 unit squares overlap. For example, i =
         // 4100 lands at x 4, y 0, since 4100 / 64 = 64 and 64 % 64 = 0.
         for (int i = 0; i < 200000; ++i)
           body += "<rect x=\"" + std::to_string(i % 64) + "\" y=\"" + std::to_string(i / 64 % 64) +
                   "\" width=\"1\" height=\"1\"/>";
         return svg(body);
       }},
      {"600 nested groups around a square",
       [](const fs::path&) {
         // Depth rather than count: 600 g elements open around one square and then close in
         // reverse.
         return svg(repeated("<g>", 600) + "<rect width=\"64\" height=\"64\"/>" + repeated("</g>", 600));
       }},
      {"a use bomb of 10^11 squares",
       [](const fs::path&) {
         std::string body = "<defs><rect id=\"a0\" width=\"64\" height=\"64\"/>";
         // Group ai holds ten uses of a(i-1), so a11 stands for 10^11 copies of a0 while the text
         // holds only 110 use elements inside the groups.
         for (int i = 1; i <= 11; ++i)
           body += "<g id=\"a" + std::to_string(i) + "\">" +
                   repeated("<use href=\"#a" + std::to_string(i - 1) + "\"/>", 10) + "</g>";
         return svg(body + "</defs><use href=\"#a11\"/>");
       }},
      {"an entity bomb",
       [](const fs::path&) {
         std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a0 \"WWWWWWWWWW\">";
         // Each entity is ten references to the one before, so a9 is 10^9 copies of a0, or 10^10 W
         // characters, if fully expanded.
         for (int i = 1; i <= 9; ++i)
           doc += "<!ENTITY a" + std::to_string(i) + " \"" + repeated("&a" + std::to_string(i - 1) + ";", 10) + "\">";
         return doc + "]>" + svg("<text y=\"40\" font-size=\"40\">&a9;</text>");
       }},
      {"an embedded picture of 12000 x 12000",
       [](const fs::path&) {
         // 12000 x 12000 is 144 million pixels, inlined as a data URI. At one bit a pixel the
         // encoded file is far smaller than the decoded picture.
         return svg("<image width=\"64\" height=\"64\" href=\"data:image/png;base64," +
                    base64(two_colour_png(12000, 12000, RED, BLUE, false)) + "\"/>");
       }},
      {"a pattern scaled 500 times",
       [](const fs::path&) {
         // scale(500) enlarges each 64 x 64 tile to 32000 x 32000 user units.
         return svg(
             "<pattern id=\"p\" width=\"64\" height=\"64\" patternUnits=\"userSpaceOnUse\" "
             "patternTransform=\"scale(500)\"><rect width=\"64\" height=\"64\" fill=\"red\"/></pattern>"
             "<rect width=\"64\" height=\"64\" fill=\"url(#p)\"/>");
       }},
      {"100 squares as markers on 20,000 vertices",
       [](const fs::path&) {
         // marker-mid is drawn at interior vertices, so about 20,000 vertices each carrying a
         // 100-square marker ask for roughly two million squares.
         return svg("<marker id=\"m\">" + repeated("<rect width=\"1\" height=\"1\"/>", 100) +
                    "</marker><path marker-mid=\"url(#m)\" d=\"M0 0" + repeated(" L1 1", 20000) + "\"/>");
       }},
      {"30,000 characters of text",
       [](const fs::path&) { return svg("<text y=\"20\" font-size=\"1\">" + std::string(30000, 'W') + "</text>"); }},
      {"turbulence of a million octaves",
       [](const fs::path&) {
         // Asks for noise summed over a million octaves at each pixel of the 64 x 64 rect.
         return svg(
             "<filter id=\"f\"><feTurbulence baseFrequency=\"0.05\" numOctaves=\"1000000\"/></filter>"
             "<rect width=\"64\" height=\"64\" filter=\"url(#f)\"/>");
       }},
      {"a picture beside it",
       [](const fs::path&) { return svg("<image href=\"canary.png\" width=\"64\" height=\"64\"/>"); }},
      {"a picture elsewhere by its path",
       [](const fs::path& e) {
         // An absolute filesystem path to the canary in the other folder, with no URI scheme.
         return svg("<image href=\"" + (e / "canary.png").string() + "\" width=\"64\" height=\"64\"/>");
       }},
      {"a picture elsewhere by a file URI",
       [](const fs::path& e) {
         return svg("<image xlink:href=\"file://" + (e / "canary.png").string() + "\" width=\"64\" height=\"64\"/>");
       }},
      {"an element of another file", [](const fs::path&) { return svg("<use href=\"canary.svg#a\"/>"); }},
      {"a filter picture from a file",
       [](const fs::path&) {
         return svg(
             "<filter id=\"f\"><feImage href=\"canary.png\"/></filter>"
             "<rect width=\"64\" height=\"64\" fill=\"none\" filter=\"url(#f)\"/>");
       }},
      {"text included from a file",
       [](const fs::path&) {
         // parse="text" asks XInclude to insert canary.txt's characters as the text content.
         return svg("<text y=\"40\" font-size=\"40\"><xi:include href=\"canary.txt\" parse=\"text\"/></text>");
       }},
      {"an external entity",
       [](const fs::path& e) {
         // The SYSTEM entity names canary.txt by absolute path in the other folder; expanding &x;
         // would put its W's into the text.
         return "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY x SYSTEM \"" + (e / "canary.txt").string() + "\">]>" +
                svg("<text y=\"40\" font-size=\"40\">&x;</text>");
       }},
      {"an external document type",
       [](const fs::path&) {
         // Entity w is defined only in canary.dtd beside the SVG, so &w; resolves only if that
         // external DTD is loaded.
         return "<?xml version=\"1.0\"?><!DOCTYPE svg SYSTEM \"canary.dtd\">" +
                svg("<text y=\"40\" font-size=\"40\">&w;</text>");
       }},
      {"style sheets from files",
       [](const fs::path&) {
         // Two routes to canary.css: a stylesheet processing instruction before the root, and
         // @import inside a style element. The rect stays fill none unless that CSS makes class c
         // red.
         return "<?xml-stylesheet href=\"canary.css\" type=\"text/css\"?>" +
                svg("<style>@import url(canary.css);</style><rect class=\"c\" width=\"64\" height=\"64\" "
                    "fill=\"none\"/>");
       }},
  };
  return table;
}

}  // namespace traytest
