/* Helpers of the template-store tests: paths, raw files and directory listings
 * under /var/lib/biometric-auth (the tests run in a private mount namespace). */
#ifndef TEMPLATE_FILES_H
#define TEMPLATE_FILES_H

#include <set>
#include <string>
#include <vector>

namespace tf
{

std::string user_dir(int uid);
std::string template_path(int uid, int idx, const std::string &name);
/* Writes `bytes` followed by `count` (when count_present) to `path`, creating the
 * user directories. */
void write_raw(const std::string &path, const std::vector<unsigned char> &bytes, unsigned int count,
               bool count_present = true);
/* Adds the host record of finger (uid, idx, name) to the feature database: the
 * record that lets the module score its template file. */
void record(int uid, int idx, const std::string &name);
/* write_raw of the finger's template file, with its host record. */
void enrolled(int uid, int idx, const std::string &name, const std::vector<unsigned char> &bytes,
              unsigned int count);
/* Number of host records (fingers) of `uid`. */
int records(int uid);
std::vector<unsigned char> read_all(const std::string &path);
unsigned int count_of(const std::string &path);
std::set<std::string> names_in(const std::string &dir);
bool exists(const std::string &path);
/* Removes every user directory below the template root, and the database. */
void wipe();

} // namespace tf

#endif
