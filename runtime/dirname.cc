// Directory names: normalising, packing against the home and current
// directories, and expanding "~".
#include <pwd.h>

#include <cstring>

#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

constexpr size_t kMaxName = WZ_NAME_LEN - 1;  // characters of a name

// Length of the prefix of dir that resolving dir + "/.." leaves: dir less
// its trailing "/" and its last component, the "/" before that component
// kept.  The parent of "/" is "/".
size_t parent_length(const char* dir) {
  size_t length = strnlen(dir, kMaxName);
  if (length > 0 && dir[length - 1] == '/') length--;
  size_t keep = length;
  while (keep > 0 && dir[keep - 1] != '/') keep--;
  if (keep == 0 && length == 0 && dir[0] == '/') keep = 1;
  return keep;
}

// Length of home_dir without a trailing "/"; 0 without home_dir.
size_t home_length() {
  if (!home_dir) return 0;
  size_t length = strlen(home_dir);
  if (length > 0 && home_dir[length - 1] == '/') length--;
  return length;
}

// Replaces a leading home directory of text (followed by "/", and longer
// than "/") by "~"; h is home_length().
void home_to_tilde(char* text, size_t h) {
  size_t length = strlen(text);
  if (h > 1 && h < length && memcmp(text, home_dir, h) == 0 && text[h] == '/') {
    text[0] = '~';
    memmove(text + 1, text + h, length - h + 1);
  }
}

}  // namespace

size_t cleanup_dirname(char* to, const char* from) {
  char buff[WZ_NAME_LEN + 4];
  char* const limit = buff + kMaxName;  // the result's NUL goes at limit at the latest
  const char* from_end = from + strnlen(from, kMaxName);
  char* pos = buff;
  char* start = buff;  // the path proper begins here; moves past a fixed "../"

  if (const char* colon = static_cast<const char*>(memrchr(from, ':', from_end - from))) {
    size_t length = static_cast<size_t>(colon + 1 - from);
    memcpy(buff, from, length);
    pos = start = buff + length;
    from = colon + 1;
  }
  char* const path = start;        // after the device part
  const char* const first = from;  // the path proper's first character in from

  while (from < from_end && pos < limit) {
    char c = *from++;
    *pos = c;
    if (c != '/') {
      pos++;
      continue;
    }
    if (pos == start && from - 1 != first) {
      // A "/" where the path starts over after a removed first component
      // or a fixed "../" is a doubled separator, not the root: "a/..//b/"
      // is "b/", never "/b/".
    } else if (pos - start > 3 && pos[-1] == '.' && pos[-2] == '.' && pos[-3] == '/') {
      // "component/.." just ended: remove the component before the "/..".
      char* slash = pos - 3;
      char* component = slash;
      while (component > start && component[-1] != '/') component--;
      size_t length = static_cast<size_t>(slash - component);
      if (length == 1 && (component[0] == '~' || component[0] == '.')) {
        // Everything so far becomes the parent of the home or current
        // directory, unless that directory is unknown, or it and the rest of
        // the name would not fit (a cut result would name another
        // directory): the text then stays unresolved.
        const char* base_dir = home_dir;
        if (component[0] == '.') {
          base_dir = curr_dir[0] || !wz_getwd(curr_dir, WZ_NAME_LEN, 0) ? curr_dir : nullptr;
        }
        size_t keep = base_dir ? parent_length(base_dir) : 0;
        if (!base_dir || keep + static_cast<size_t>(from_end - from) > kMaxName) {
          pos++;
          continue;
        }
        memcpy(buff, base_dir, keep);
        pos = buff + keep;
        start = buff;
      } else if (component[0] == '~' ||
                 (component[0] == '.' && component[1] == '.' && component > buff &&
                  component[-1] == '/')) {
        pos++;  // "~user/.." and "../.." cannot be resolved here
      } else {
        pos = component;
      }
    } else if (pos - start == 2 && start[0] == '.' && start[1] == '.') {
      start = ++pos;  // a leading "../" can never be resolved
    } else if (pos > start && pos[-1] == '/') {
      // a doubled "/" collapses: this one is dropped
    } else if (pos > start && pos[-1] == '.' &&
               ((pos - start >= 2 && pos[-2] == '/') || (pos - start == 1 && start > path))) {
      // "/./" becomes "/", and "./" after a fixed "../" goes (else a
      // following "/.." would resolve it against the current directory and
      // lose the "../")
      pos--;
    } else if (pos - buff >= 2 && pos[-1] == '~' && pos[-2] == '/') {
      // "/~/" restarts the path as if it began with "~/" (so a following
      // "/.." still resolves against the home directory)
      buff[0] = '~';
      buff[1] = '/';
      pos = buff + 2;
      start = buff;
    } else {
      pos++;
    }
  }
  *pos = 0;
  size_t length = static_cast<size_t>(pos - buff);
  memcpy(to, buff, length + 1);
  return length;
}

void pack_dirname(char* to, const char* from) {
  char cwd[WZ_NAME_LEN];
  intern_filename(to, from);
  char* start = strrchr(to, ':');
  start = start ? start + 1 : to;

  bool have_cwd = wz_getwd(cwd, sizeof cwd, 0) == 0;
  if (have_cwd) {
    size_t cwd_length = strlen(cwd);
    size_t dev_length = static_cast<size_t>(start - to);
    size_t rest = strlen(start);
    // A relative name: the current directory replaces the device part.  When
    // the two do not fit together the name stays relative: cut, it would
    // name another directory.
    if ((start == to || (cwd_length == dev_length && is_prefix(start, cwd))) &&
        *start != '/' && *start && cwd_length + rest <= kMaxName) {
      memmove(to + cwd_length, start, rest);
      to[cwd_length + rest] = 0;
      memcpy(to, cwd, cwd_length);
    }
  }

  if (cleanup_dirname(to, to) == 0) return;
  size_t h = home_length();
  home_to_tilde(to, h);
  if (have_cwd) {
    home_to_tilde(cwd, h);
    if (is_prefix(to, cwd)) {
      size_t cwd_length = strlen(cwd);
      if (to[cwd_length]) {
        memmove(to, to + cwd_length, strlen(to + cwd_length) + 1);
      } else {
        strmov(to, "./");
      }
    }
  }
}

namespace {

// The home directory of user from the user database, copied into buf
// (size bytes); false when the user is unknown or the entry does not fit.
bool user_home(const char* user, char* buf, size_t size) {
  char scratch[4096];
  passwd entry;
  passwd* found = nullptr;
  int rc = getpwnam_r(user, &entry, scratch, sizeof scratch, &found);
  endpwent();
  if (rc != 0 || !found || !entry.pw_dir || strlen(entry.pw_dir) >= size) return false;
  strmov(buf, entry.pw_dir);
  return true;
}

}  // namespace

size_t unpack_dirname(char* to, const char* from) {
  char buff[WZ_NAME_LEN];
  intern_filename(buff, from);
  size_t length = strlen(buff);
  if (length > 0 && length < kMaxName && buff[length - 1] != '/' && buff[length - 1] != ':') {
    buff[length] = '/';
    buff[length + 1] = 0;
  }
  cleanup_dirname(buff, buff);

  if (buff[0] == '~') {
    char home[WZ_NAME_LEN];
    const char* replacement = nullptr;
    char* suffix = buff + 1;
    if (*suffix == '/') {
      replacement = home_dir;
    } else {
      suffix = strcend(suffix, '/');
      char user[WZ_NAME_LEN];
      strmake(user, buff + 1, static_cast<size_t>(suffix - buff - 1));
      if (user_home(user, home, sizeof home)) replacement = home;
    }
    if (replacement) {
      size_t r_length = strlen(replacement);
      if (r_length > 0 && replacement[r_length - 1] == '/') r_length--;
      size_t s_length = strlen(suffix);
      if (r_length + s_length + 1 <= WZ_NAME_LEN) {
        memmove(buff + r_length, suffix, s_length + 1);
        memcpy(buff, replacement, r_length);
      }
    }
  }
  return system_filename(to, buff);
}

size_t unpack_filename(char* to, const char* from) {
  char buff[WZ_NAME_LEN];
  size_t dir_length = dirname_part(buff, from);
  size_t length = unpack_dirname(buff, buff);
  const char* file = from + dir_length;
  size_t file_length = strlen(file);
  if (length + file_length < WZ_NAME_LEN) {
    memcpy(buff + length, file, file_length + 1);
    return system_filename(to, buff);
  }
  return system_filename(to, from);
}

int test_if_hard_path(const char* name) {
  // A home directory that itself begins with "~/" counts as relative: the
  // test is never applied to home_dir recursively.
  auto plain_hard = [](const char* text) { return text[0] == '/' || strchr(text, ':'); };
  if (name[0] == '~' && name[1] == '/') return home_dir && plain_hard(home_dir) ? 1 : 0;
  return plain_hard(name) ? 1 : 0;
}
