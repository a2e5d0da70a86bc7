/*
 * Puts enrolled fingers on disk and in the database for the template tests, and reads both back.
 * An enrolled finger is a template file, whose last four bytes are a count, plus a database record
 * for the same user, index and name; enrolled() makes both, and each half can also be made alone.
 * write_raw, record and wipe abort unless VURO_ISOLATED is 1, while the readers work without that
 * check.
 */
#include "template_files.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "biometric_common.h"
#include "biometric_host.h"
#include "biometric_storage.h"

namespace tf
{

/* These helpers write below /var/lib: never outside the private namespace. */
static void require_isolation()
{
    const char *iso = getenv("VURO_ISOLATED");
    if (!iso || strcmp(iso, "1") != 0) {
        fprintf(stderr, "template tests must run through tests/support/isolate\n");
        abort();
    }
}

std::string user_dir(int uid)
{
    return "/var/lib/biometric-auth/" + std::to_string(uid) + "/vuro2549/";
}

std::string template_path(int uid, int idx, const std::string &name)
{
    return user_dir(uid) + "FingerPrintMinutiae_" + std::to_string(uid) + "_" +
           std::to_string(idx) + "_" + name + ".Data";
}

static void make_dirs(const std::string &dir)
{
    // Makes each parent in turn: /a/b/ creates /a and then /a/b. The part behind the last slash is
    // not created, and a directory that exists already just makes mkdir fail without effect.
    for (size_t i = 1; i < dir.size(); i++)
        if (dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0755);
}

void write_raw(const std::string &path, const std::vector<unsigned char> &bytes, unsigned int count,
               bool count_present)
{
    require_isolation();
    // The final slash is kept, as make_dirs would otherwise leave out the innermost directory.
    make_dirs(path.substr(0, path.rfind('/') + 1));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // Leaving the count out gives a file that ends with the template bytes.
    if (count_present)
        out.write(reinterpret_cast<const char *>(&count), sizeof count);
}

void record(int uid, int idx, const std::string &name)
{
    require_isolation();
    sqlite3 *db = bio_sto_connect_db();
    feature_info *info =
        bio_sto_new_feature_info(uid, BioT_FingerPrint, "vuro2549", idx, name.c_str());
    info->sample = bio_sto_new_feature_sample(1, "test");
    if (!db || bio_sto_set_feature_info(db, info) != 0)
        fprintf(stderr, "cannot add the record of finger %d of user %d\n", idx, uid);
    bio_sto_free_feature_info_list(info);
    bio_sto_disconnect_db(db);
}

void enrolled(int uid, int idx, const std::string &name, const std::vector<unsigned char> &bytes,
              unsigned int count)
{
    write_raw(template_path(uid, idx, name), bytes, count);
    record(uid, idx, name);
}

int records(int uid)
{
    sqlite3 *db = bio_sto_connect_db();
    feature_info *list = bio_sto_get_feature_info(db, uid, BioT_FingerPrint, "vuro2549", 0, -1);
    int n = 0;
    for (feature_info *i = list; i; i = i->next)
        n++;
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return n;
}

std::vector<unsigned char> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned int count_of(const std::string &path)
{
    std::vector<unsigned char> b = read_all(path);
    // All ones stands for a file that is missing or shorter than four bytes.
    unsigned int c = 0xFFFFFFFFu;
    if (b.size() >= 4)
        memcpy(&c, b.data() + b.size() - 4, 4);
    return c;
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    closedir(d);
    return names;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void wipe()
{
    require_isolation();
    // The patterns take the user directories, negative ids included, and the database with any
    // file whose name continues biometric.db, such as a SQLite journal.
    if (system("rm -rf /var/lib/biometric-auth/[0-9]* /var/lib/biometric-auth/-[0-9]*"
               " /var/lib/biometric-auth/biometric.db*") != 0)
        perror("wipe");
}

} // namespace tf
