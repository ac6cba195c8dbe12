// The file a path names, found through its links by the rules the kernel applies to links in
// folders that anyone may write to.
#pragma once

#include <string>
#include <sys/stat.h>

namespace sarvik {

// The folder and the last component of a path ("." for a bare name).
void splitPath(const std::string &path, std::string &folder, std::string &name);

// What the kernel's rule for links in sticky folders that anyone may write to (/tmp and its like:
// fs.protected_symlinks) lets this process follow, whether the machine applies it or not: a link
// of this user's, or of the folder's owner, or one in any other folder.
bool mayFollowLink(const std::string &link, const struct stat &linkStat);

// The file a chain of links ends at: each link's text read and, when relative, joined to the
// folder of the link that holds it. *refused tells a link that mayFollowLink does not follow.
bool followLinks(const std::string &path, std::string &file, int *err, bool *refused);

bool sameFile(const struct stat &a, const struct stat &b);

} // namespace sarvik
