// FileList: the names of the entries of one folder, in the collation order
// of the locale that the environment selects, handed out one at a time.
// Hidden entries (names beginning with '.') are left out; sub-folders are
// listed with a trailing '/'.
#ifndef OVREL_FILELIST_H
#define OVREL_FILELIST_H

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ovrel/OvrelArray.h"

class FileList {
 public:
  int count = 0;            // number of names held (names.size)
  int cursor = 0;           // index of the name GetNext hands out next
  OvrelArray<char*> names;  // the names, owned by the list

  FileList() = default;
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  ~FileList() { Clear(); }

  // Lists the entries of folder.  Returns false, with an empty list, when
  // the folder cannot be opened or read; an empty folder gives true.
  bool MakeList(char* folder) {
    Clear();
    if (folder == nullptr) return false;
    DIR* dir = opendir(folder);
    if (dir == nullptr) return false;

    std::vector<std::string> found;
    for (;;) {
      errno = 0;
      struct dirent* entry = readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          closedir(dir);
          return false;
        }
        break;
      }
      if (entry->d_name[0] == '.') continue;
      std::string name(entry->d_name);
      if (IsFolder(folder, entry)) name += '/';
      found.push_back(name);
    }
    closedir(dir);

    SortCollated(found);
    for (const std::string& name : found) {
      char* copy = new char[name.size() + 1];
      std::memcpy(copy, name.c_str(), name.size() + 1);
      names.Add(copy);
      ++count;
    }
    return true;
  }

  // The first name, or null for an empty list; the walk continues at 1.
  char* GetFirst() {
    if (count < 1) return nullptr;
    cursor = 1;
    return names[0];
  }

  // The name at the cursor, or null when the walk is past the end.
  char* GetNext() {
    if (cursor < count) return names[cursor++];
    return nullptr;
  }

 private:
  void Clear() {
    for (int i = 0; i < names.size; ++i) delete[] names.items[i];
    names.size = 0;
    count = 0;
    cursor = 0;
  }

  // Judged on the entry itself: a symbolic link to a folder is no folder.
  static bool IsFolder(const char* folder, const struct dirent* entry) {
#ifdef _DIRENT_HAVE_D_TYPE
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
#endif
    std::string path(folder);
    path += '/';
    path += entry->d_name;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Collation of the environment's locale (LC_ALL, LC_COLLATE, LANG), used
  // through a locale object of its own so that the process-wide locale,
  // and with it number parsing and formatting, stays untouched.  Names the
  // locale ranks equal keep a fixed order by their bytes.
  static void SortCollated(std::vector<std::string>& list) {
    locale_t collation = newlocale(LC_COLLATE_MASK, "", (locale_t)0);
    if (collation == (locale_t)0) {
      collation = newlocale(LC_COLLATE_MASK, "C", (locale_t)0);
    }
    std::sort(list.begin(), list.end(),
              [collation](const std::string& a, const std::string& b) {
                if (collation != (locale_t)0) {
                  const int r = strcoll_l(a.c_str(), b.c_str(), collation);
                  if (r != 0) return r < 0;
                }
                return std::strcmp(a.c_str(), b.c_str()) < 0;
              });
    if (collation != (locale_t)0) freelocale(collation);
  }
};

#endif  // OVREL_FILELIST_H
