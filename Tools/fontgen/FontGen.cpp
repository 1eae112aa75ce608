// fontgen: turns glyph art into the built-in font tables.
//
//   fontgen --simple <art> --vga <art> --header <out.h>
//       writes mBuiltInSimpleFont (a simple-font package) and mVgaTextFont
//       as constexpr UINT8 arrays; the includer provides UINT8.
//   fontgen --package <art> -o <out.bin> [--allow-duplicates]
//       writes one simple-font package as a raw binary file.
//
// Outputs are written to a temporary file and renamed, and left untouched
// when their contents would not change. Errors go to stderr as
// "file:line: error: message" and the exit status is 1.
#include "FontArt.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Arguments {
  std::string simple, vga, header, package, output;
  bool allowDuplicates = false;
};

const char kUsage[] =
    "usage: fontgen --simple <art> --vga <art> --header <out.h>\n"
    "       fontgen --package <art> -o <out.bin> [--allow-duplicates]\n";

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--simple") ok = value(a.simple);
    else if (arg == "--vga") ok = value(a.vga);
    else if (arg == "--header") ok = value(a.header);
    else if (arg == "--package") ok = value(a.package);
    else if (arg == "-o") ok = value(a.output);
    else if (arg == "--allow-duplicates") a.allowDuplicates = true;
    else ok = false;
    if (!ok) return std::nullopt;
  }
  const bool headerMode = !a.simple.empty() && !a.vga.empty() && !a.header.empty();
  const bool packageMode = !a.package.empty() && !a.output.empty();
  if (headerMode == packageMode) return std::nullopt;
  if (headerMode && (!a.output.empty() || a.allowDuplicates)) return std::nullopt;
  return a;
}

void WriteIfChanged(const std::string& path, const std::string& contents) {
  {
    std::ifstream old(path, std::ios::binary);
    if (old) {
      std::string existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      if (existing == contents) return;
    }
  }
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out.flush()) throw FontArt::ArtError(temp.string() + ": cannot write");
  }
  fs::rename(temp, target);
}

void AppendBytes(std::ostringstream& out, const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    out << " 0x" << kDigits[bytes[i] >> 4] << kDigits[bytes[i] & 0xF] << ',';
  }
}

// One line per header or glyph entry, so a diff of the header reads like the art.
std::string FormatSimpleFont(const std::vector<std::uint8_t>& pkg,
                             const std::vector<FontArt::Glyph>& glyphs) {
  std::ostringstream out;
  out << "inline constexpr UINT8 mBuiltInSimpleFont[" << pkg.size() << "] = {\n ";
  AppendBytes(out, pkg.data(), FontArt::kPackageHeaderSize);
  out << "  // Length, Type, NumberOfNarrowGlyphs, NumberOfWideGlyphs\n";
  std::size_t offset = FontArt::kPackageHeaderSize;
  auto entries = [&](bool wide) {
    for (const FontArt::Glyph& g : glyphs) {
      if (g.wide != wide) continue;
      const std::size_t size = wide ? FontArt::kWideEntrySize : FontArt::kNarrowEntrySize;
      out << ' ';
      AppendBytes(out, pkg.data() + offset, size);
      char code[16];
      std::snprintf(code, sizeof code, "  // U+%04X\n", static_cast<unsigned>(g.code));
      out << code;
      offset += size;
    }
  };
  entries(false);
  entries(true);
  out << "};\n";
  return out.str();
}

std::string FormatVgaFont(const std::vector<std::uint8_t>& font) {
  std::ostringstream out;
  out << "inline constexpr UINT8 mVgaTextFont[" << font.size() << "] = {\n";
  for (unsigned i = 0; i < FontArt::kVgaGlyphs; ++i) {
    out << ' ';
    AppendBytes(out, font.data() + i * FontArt::kVgaRows, FontArt::kVgaRows);
    char code[16];
    std::snprintf(code, sizeof code, "  // 0x%02X\n", i);
    out << code;
  }
  out << "};\n";
  return out.str();
}

void WriteHeader(const Arguments& a) {
  const auto simple = FontArt::ParseFile(a.simple, {FontArt::Kind::Simple, false});
  const auto vga = FontArt::ParseFile(a.vga, {FontArt::Kind::Vga, false});
  const auto package = FontArt::BuildSimpleFontPackage(simple);
  const auto font = FontArt::BuildVgaFont(vga);
  std::ostringstream out;
  out << "// generated from " << fs::path(a.simple).filename().string() << " and "
      << fs::path(a.vga).filename().string() << " by fontgen; do not edit.\n"
      << "// The includer provides UINT8.\n"
      << "#pragma once\n\n"
      << "// Built-in simple-font package: 8x19 narrow glyphs.\n"
      << FormatSimpleFont(package, simple) << "\n"
      << "// VGA text-mode font: 256 glyphs of 16 scan lines, code page 437 order.\n"
      << FormatVgaFont(font);
  WriteIfChanged(a.header, out.str());
}

void WritePackage(const Arguments& a) {
  const auto glyphs =
      FontArt::ParseFile(a.package, {FontArt::Kind::Simple, a.allowDuplicates});
  const auto package = FontArt::BuildSimpleFontPackage(glyphs);
  WriteIfChanged(a.output, std::string(package.begin(), package.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = ParseArguments(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    if (!args->header.empty()) {
      WriteHeader(*args);
    } else {
      WritePackage(*args);
    }
  } catch (const FontArt::ArtError& e) {
    std::cerr << "fontgen: error: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "fontgen: error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
