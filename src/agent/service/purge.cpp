#include "agent/service/purge.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace korvo::agent {
namespace {

namespace fs = std::filesystem;

// Longest mountinfo line we accept, line feed included.
constexpr std::size_t kMaxMountInfoLine = 64u << 10;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

Result<void> removeTree(const fs::path& p) {
  std::error_code ec;
  // remove_all deletes symbolic links themselves, never what they point to.
  fs::remove_all(p, ec);
  if (ec) return fail(Error::fromCode("remove " + p.string(), ec));
  return {};
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool pathWithinRoot(std::string_view root, std::string_view path) {
  const std::string r = cleanPath(root);
  const std::string p = cleanPath(path);
  if (r == p) return false;
  if ((r.front() == '/') != (p.front() == '/')) return false;
  if (r == ".") return p != ".." && !startsWith(p, "../");
  if (r == "/") return true;
  return startsWith(p, r + "/");
}

std::string unescapeMountInfoPath(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    if (field[i] == '\\' && i + 4 <= field.size()) {
      const std::string_view code = field.substr(i + 1, 3);
      char c = 0;
      if (code == "040") c = ' ';
      else if (code == "011") c = '\t';
      else if (code == "012") c = '\n';
      else if (code == "134") c = '\\';
      if (c != 0) {
        out += c;
        i += 4;
        continue;
      }
    }
    out += field[i++];
  }
  return out;
}

Result<std::vector<std::string>> managedMountPoints(const std::string& mountInfoPath) {
  auto text = readFile(mountInfoPath);
  if (!text) return fail(text.error());
  auto points = parseMountPoints(*text);
  if (!points) return fail(points.error().wrap("read " + mountInfoPath));
  return points;
}

Result<std::vector<std::string>> parseMountPoints(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::size_t used = lf == std::string_view::npos ? rest.size() : lf + 1;
    if (used > kMaxMountInfoLine) {
      return fail("line longer than " + std::to_string(kMaxMountInfoLine) + " bytes");
    }
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(used);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 5) continue;
    out.push_back(unescapeMountInfoPath(fields[4]));
  }
  return out;
}

Result<void> purgeManagedDirectory(std::string_view path) {
  const std::string root = cleanPath(trimSpace(path));
  if (root == "." || root == "/" || root.front() != '/') {
    return fail("refusing to purge an unsafe Korvo data path");
  }
  auto mounts = managedMountPoints();
  if (!mounts) return fail(mounts.error().wrap("inspect Korvo data mounts"));
  return purgeManagedDirectoryWithMountPoints(root, *mounts);
}

Result<void> purgeManagedDirectoryWithMountPoints(std::string_view path,
                                                  const std::vector<std::string>& mountPoints) {
  const std::string root = cleanPath(path);
  bool rootIsMount = false;
  // Every nested mount is found before anything is deleted.
  for (const auto& m : mountPoints) {
    const std::string mount = cleanPath(m);
    if (mount == root) {
      rootIsMount = true;
    } else if (pathWithinRoot(root, mount)) {
      return fail("refusing to purge Korvo data across nested mount point " + mount);
    }
  }
  if (!rootIsMount) return removeTree(root);

  // The mount point itself belongs to whoever mounted it (a volume, a
  // disk): only what is on it goes.
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(Error::fromCode("read directory " + root, ec));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (auto r = removeTree(e); !r) return r;
  }
  return {};
}

}  // namespace korvo::agent
