// Build step of the web front end's file tree: reads the files named in a list, gives each a
// content hash, points the pages' and style sheets' references to files of the tree at their
// hashed URLs ("js/app.js?v=<hash>"), keeps gzip and brotli copies that are smaller than a
// file, and writes a C++ source that builds it all into the program (core/embedded.h).
//
//   web_bundle <target> <list> <out-dir> <out.cc>
//
// <list> holds one file a line, "<path in the tree>\t<source file>". The files' bytes are
// pulled in by the assembler's .incbin; rewritten files and the compressed copies are written
// to <out-dir> first. A compressed copy is kept only when it is clearly smaller. The build time
// stamped on the files is SOURCE_DATE_EPOCH when set, else now.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

struct Entry {
  std::string path;    // in the tree, "/"-separated
  std::string source;  // where its bytes came from
  std::string data;    // as served (after rewriting)
  bool rewritten = false;
  std::string hash;
  std::string gzip, brotli;  // empty when not worth keeping
};

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& file, std::string_view data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
}

std::string extension(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string ext(dot == std::string_view::npos ? "" : base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The first 64 bits of the SHA-256 of `data`, in hex.
std::string contentHash(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string gzipOf(std::string_view data) {
  z_stream z{};
  // Window bits 15 + 16: a gzip wrapper, whose header zlib writes with no name and no time.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string brotliOf(std::string_view data, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(n);
  return out;
}

// `ref` as found in the file at `from`, resolved to a path in the tree; "" when it leaves the
// tree or names no file (an address with a scheme, a fragment only, too many "..").
std::string resolve(std::string_view from, std::string_view ref) {
  if (ref.empty() || ref.front() == '#' || ref.substr(0, 2) == "//") return "";
  size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon < ref.find('/')) return "";
  std::vector<std::string> parts;
  if (ref.front() != '/') {
    std::string_view dir = from.substr(0, from.rfind('/') + 1);
    std::istringstream in{std::string(dir)};
    for (std::string seg; std::getline(in, seg, '/');) parts.push_back(seg);
  }
  std::istringstream in{std::string(ref)};
  for (std::string seg; std::getline(in, seg, '/');) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else {
      parts.push_back(seg);
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Rewrites each reference of `text` (the file at `from`) that names a hashed file of the tree
// to "<its path as written>?v=<hash>", keeping a fragment and dropping a query it had. `next`
// finds the reference at or after a position and gives its [start, end), or npos when none.
template <typename Next>
std::string rewrite(const std::string& text, std::string_view from,
                    const std::map<std::string, const Entry*>& hashed, Next next) {
  std::string out;
  size_t done = 0;
  for (auto [start, end] = next(text, 0); start != std::string::npos;
       std::tie(start, end) = next(text, end)) {
    std::string_view ref(text.data() + start, end - start);
    std::string_view fragment = ref.substr(std::min(ref.find('#'), ref.size()));
    std::string_view plain = ref.substr(0, std::min(ref.find_first_of("?#"), ref.size()));
    auto it = hashed.find(resolve(from, plain));
    if (it == hashed.end()) continue;
    out.append(text, done, start - done);
    out.append(plain).append("?v=").append(it->second->hash).append(fragment);
    done = end;
  }
  return out.append(text, done);
}

// In a page: the quoted values of src= and href= attributes.
std::pair<size_t, size_t> nextAttribute(const std::string& text, size_t pos) {
  for (;; ++pos) {
    size_t src = text.find("src=", pos), href = text.find("href=", pos);
    pos = std::min(src, href);
    if (pos == std::string::npos) return {pos, pos};
    size_t value = pos + (pos == src ? 4 : 5);
    bool attribute = pos > 0 && std::isspace(static_cast<unsigned char>(text[pos - 1]));
    if (!attribute || value >= text.size() || (text[value] != '"' && text[value] != '\'')) {
      continue;
    }
    size_t close = text.find(text[value], value + 1);
    if (close == std::string::npos) return {std::string::npos, std::string::npos};
    return {value + 1, close};
  }
}

// In a style sheet: the targets of url(...), quoted or not.
std::pair<size_t, size_t> nextUrl(const std::string& text, size_t pos) {
  pos = text.find("url(", pos);
  if (pos == std::string::npos) return {pos, pos};
  size_t start = text.find_first_not_of(" \t\n", pos + 4);
  if (start == std::string::npos) return {start, start};
  char quote = text[start] == '"' || text[start] == '\'' ? text[start] : ')';
  if (quote != ')') ++start;
  size_t end = text.find(quote, start);
  if (end == std::string::npos) return {end, end};
  while (quote == ')' && end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return {start, end};
}

// The assembler's view of `file`: a string literal that .incbin takes.
std::string asmPath(const std::string& file) {
  if (file.find_first_of("\"\\\n") != std::string::npos) {
    throw std::runtime_error("unusable file name for .incbin: " + file);
  }
  return file;
}

std::string cppString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: web_bundle <target> <list> <out-dir> <out.cc>\n";
    return 2;
  }
  const std::string target = argv[1], outDir = argv[3], outCc = argv[4];
  std::vector<Entry> entries;
  std::istringstream list(readAll(argv[2]));
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) throw std::runtime_error("list line without a tab: " + line);
    Entry e;
    e.path = line.substr(0, tab);
    e.source = line.substr(tab + 1);
    e.data = readAll(e.source);
    entries.push_back(std::move(e));
  }

  // Files that refer to nothing first, then style sheets (fonts, images), then pages (any file
  // but another page, whose address stays as described).
  std::map<std::string, const Entry*> hashed;
  for (std::string_view kind : {"", ".css", ".html"}) {
    for (Entry& e : entries) {
      std::string ext = extension(e.path);
      if (kind.empty() ? ext == ".css" || ext == ".html" : ext != kind) continue;
      std::string data = ext == ".css"    ? rewrite(e.data, e.path, hashed, nextUrl)
                         : ext == ".html" ? rewrite(e.data, e.path, hashed, nextAttribute)
                                          : e.data;
      e.rewritten = data != e.data;
      e.data = std::move(data);
      e.hash = contentHash(e.data);
    }
    for (Entry& e : entries) {
      if (!e.hash.empty() && extension(e.path) != ".html") hashed.emplace(e.path, &e);
    }
  }

  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  const long long built =
      epoch && *epoch ? std::atoll(epoch) : static_cast<long long>(std::time(nullptr));
  std::string text =
      "// Generated by web_bundle: the web front end's file tree.\n"
      "#include \"core/embedded.h\"\n\nnamespace {\n";
  std::string table;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    std::string ext = extension(e.path);
    bool textual = ext == ".html" || ext == ".css" || ext == ".js" || ext == ".svg";
    // A copy is kept when it saves more than a twentieth: already compressed formats (fonts,
    // images) shrink by a few bytes of framing, not worth the client's decoding.
    auto worth = [&](const std::string& copy) {
      return copy.size() < e.data.size() - e.data.size() / 20;
    };
    if (std::string gz = gzipOf(e.data); worth(gz)) e.gzip = std::move(gz);
    if (std::string br = brotliOf(e.data, textual); worth(br)) e.brotli = std::move(br);

    // One blob of bytes as a string_view of the table: `source` when given, else written out.
    auto blob = [&](std::string_view suffix, const std::string& data, std::string source) {
      if (source.empty()) {
        source = outDir + "/" + std::to_string(i) + std::string(suffix);
        writeAll(source, data);
      }
      std::string sym = "orvo_embed_" + target + "_" + std::to_string(i) + std::string(suffix);
      for (char& c : sym) c = c == '.' ? '_' : c;
      text += "__asm__(\".section .rodata\\n.balign 16\\n" + sym + ":\\n.incbin \\\"" +
              asmPath(source) + "\\\"\\n" + sym + "_end:\\n.byte 0\\n.previous\\n\");\n" +
              "extern \"C\" const char " + sym + "[] __asm__(\"" + sym + "\");\n" +
              "extern \"C\" const char " + sym + "_end[] __asm__(\"" + sym + "_end\");\n";
      return "std::string_view(" + sym + ", static_cast<size_t>(" + sym + "_end - " + sym + "))";
    };
    std::string data = blob("", e.data, e.rewritten ? "" : e.source);
    std::string gzip = e.gzip.empty() ? "{}" : blob(".gz", e.gzip, "");
    std::string brotli = e.brotli.empty() ? "{}" : blob(".br", e.brotli, "");
    table += "    {" + cppString(e.path) + ", " + data + ", " + gzip + ", " + brotli + ", " +
             cppString(e.hash) + ", " + std::to_string(built) + "},\n";
  }
  text += "\nconst orvo::embedded::File kFiles[] = {\n" + table + "};\n}  // namespace\n\n" +
          "std::span<const orvo::embedded::File> orvo_embedded_" + target +
          "() { return kFiles; }\n";
  writeAll(outCc, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "web_bundle: " << e.what() << "\n";
    return 1;
  }
}
