// File-name composition: directory parts, internal form, extensions and
// fn_format.
#include <algorithm>
#include <cstring>

#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"

size_t dirname_length(const char* name) {
  const char* pos = name - 1;
  for (const char* p = name; *p; p++) {
    if (*p == '/' || *p == ':') pos = p;
  }
  return static_cast<size_t>(pos + 1 - name);
}

size_t dirname_part(char* to, const char* name) {
  size_t length = dirname_length(name);
  convert_dirname(to, name, name + length);
  return length;
}

char* convert_dirname(char* to, const char* from, const char* from_end) {
  // At most WZ_NAME_LEN - 2 characters, leaving room for "/" and the NUL.
  size_t max = WZ_NAME_LEN - 2;
  if (from_end) max = std::min(max, static_cast<size_t>(from_end - from));
  // strmake copies forwards, so to may be from itself.
  char* to_end = strmake(to, from, max);
  if (to_end != to && to_end[-1] != '/' && to_end[-1] != ':') {
    *to_end++ = '/';
    *to_end = 0;
  }
  return to_end;
}

char* intern_filename(char* to, const char* from) {
  char buff[WZ_NAME_LEN];
  if (from == to) {  // the name's own buffer: work on a copy
    strmake(buff, from, WZ_NAME_LEN - 1);
    from = buff;
  }
  size_t length = dirname_part(to, from);
  char* end = strend(to);
  strmake(end, from + length, WZ_NAME_LEN - 1 - static_cast<size_t>(end - to));
  return to;
}

size_t system_filename(char* to, const char* from) {
  return static_cast<size_t>(strmake(to, from, WZ_NAME_LEN - 1) - to);
}

char* fn_ext(const char* name) {
  const char* file = name + dirname_length(name);
  const char* dot = strchr(file, '.');
  return const_cast<char*>(dot ? dot : file + strlen(file));
}

size_t strlength(const char* text) {
  size_t length = strlen(text);
  while (length > 0 && text[length - 1] == ' ') length--;
  return length;
}

namespace {

// Whether convert_dirname keeps a directory of length characters whole: it
// keeps at most WZ_NAME_LEN - 2 of them and its own "/" (so one more when
// that is the directory's own "/").
bool dirname_fits(const char* dir, size_t length) {
  return length <= WZ_NAME_LEN - 2 || (length == WZ_NAME_LEN - 1 && dir[length - 1] == '/');
}

// Replaces name (a symbolic link) by its target.  A relative target is
// relative to the link's own directory, so it is put under that directory;
// when that does not fit, the link's own name stays.
void resolve_one_link(char* name) {
  char target[WZ_NAME_LEN];
  if (wz_readlink(target, name, 0) != 0) return;  // no link, or nothing there
  if (test_if_hard_path(target)) {
    strmov(name, target);
    return;
  }
  size_t dir_length = dirname_length(name);
  size_t target_length = strlen(target);
  if (dir_length + target_length >= WZ_NAME_LEN) return;
  memcpy(name + dir_length, target, target_length + 1);
}

}  // namespace

char* fn_format(char* to, const char* name, const char* dir, const char* extension,
                uint32_t flags) {
  char dev[WZ_NAME_LEN];   // the directory of the result
  char buff[WZ_NAME_LEN];  // scratch; later the base name when to is name
  const char* start = name;

  // A directory cut to fit would name another place, even after packing or
  // unpacking made it short again: the result then counts as too long.
  size_t length = dirname_part(dev, name);
  bool own_dir = length > 0 && !(flags & FNF_REPLACE_DIR);
  bool cut = own_dir && !dirname_fits(name, length);
  if (!own_dir) {
    cut = !dirname_fits(dir, strlen(dir));
    convert_dirname(dev, dir, nullptr);
  } else if ((flags & FNF_RELATIVE_DIR) && !test_if_hard_path(dev)) {
    strmov(buff, dev);
    char* end = convert_dirname(dev, dir, nullptr);
    size_t room = WZ_NAME_LEN - 1 - static_cast<size_t>(end - dev);
    cut = cut || !dirname_fits(dir, strlen(dir)) || strlen(buff) > room;
    strmake(end, buff, room);
  }
  name += length;
  if (flags & FNF_PACK_DIR) pack_dirname(dev, dev);
  if (flags & FNF_UNPACK_DIR) unpack_dirname(dev, dev);

  const char* ext;
  const char* dot = strchr(name, '.');
  if (dot && (flags & FNF_REPLACE_EXT)) {
    length = static_cast<size_t>(dot - name);
    ext = extension;
  } else {
    length = strlength(name);
    ext = dot ? "" : extension;
  }

  size_t dev_length = strlen(dev);
  size_t ext_length = strlen(ext);
  if (cut || dev_length + length + ext_length >= WZ_NAME_LEN || length >= 256) {
    if (flags & FNF_SAFE) return nullptr;
    size_t keep = std::min(strlength(start), WZ_NAME_LEN - 1);
    memmove(to, start, keep);
    to[keep] = 0;
  } else {
    // The base name may lie in to itself: take it aside first.
    memcpy(buff, name, length);
    memcpy(to, dev, dev_length);
    memcpy(to + dev_length, buff, length);
    memcpy(to + dev_length + length, ext, ext_length + 1);
  }

  if (flags & FNF_REAL_PATH) {
    wz_realpath(to, to, (flags & FNF_RESOLVE_LINK) ? WZ_RESOLVE_LINK : 0);
  } else if (flags & FNF_RESOLVE_LINK) {
    resolve_one_link(to);
  }
  return to;
}
