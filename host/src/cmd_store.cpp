/*
 * Commands on the feature database: list the enrolled fingers.
 */
#include <limits.h>
#include <stdio.h>

#include <glib.h>

#include "cli.h"

namespace
{

// Prints the stored fingers of one user or of all users straight from the database, without
// opening a device. cmd_list settles the user, tells a missing database from a failure, fetches
// the records as a linked list and hands them to print_records. It then frees the list and
// disconnects.
const char kBiotypeFingerprint[] = N_("fingerprint");

// Walks the record's sample chain; a record without samples gives 0.
int count_samples(const feature_info *info)
{
    int n = 0;
    for (const feature_sample *s = info->sample; s; s = s->next)
        n++;
    return n;
}

const char *biotype_text(int biotype)
{
    // The constant is only marked for translation where it is defined, so the lookup happens here,
    // at the time of printing.
    return biotype == BioT_FingerPrint ? _(kBiotypeFingerprint) : _("other");
}

// Prints one line per record and a total. An empty list is a null pointer, which skips the loop
// and gives the "no fingers" line.
void print_records(const feature_info *list)
{
    int fingers = 0;
    for (const feature_info *info = list; info; info = info->next, fingers++) {
        int samples = count_samples(info);
        // Name and driver may be null, and printf must not be given a null string for %s.
        printf(_("  user %d, finger %d \"%s\": %s, driver %s, %d sample(s)\n"), info->uid,
               info->index, info->index_name ? info->index_name : "", biotype_text(info->biotype),
               info->driver ? info->driver : "", samples);
    }
    if (fingers == 0)
        printf("%s", _("No fingers are enrolled.\n"));
    else
        printf(_("%d enrolled finger(s).\n"), fingers);
}

int cmd_list(HostContext &ctx, const CommandArgs &args)
{
    if (args.has("--uid") && args.has("--all-users")) {
        cli_error("%s", _("list: --uid and --all-users cannot be combined"));
        return kExitUsage;
    }
    // -1 selects every user; the heading below is chosen by the same value.
    int uid = args.has("--all-users") ? -1 : args.get_int("--uid", cli_default_uid(ctx));
    std::string path = cli_db_path(ctx);
    if (path.empty())
        return kExitSetup;
    int present = cli_db_present(path);
    if (present < 0)
        return kExitSetup;
    // A database that does not exist yet is a normal answer, so this exits with success, unlike
    // the negative case above.
    if (present == 0) {
        printf(_("No feature database at %s yet: nothing has been enrolled.\n"), path.c_str());
        return kExitOk;
    }
    sqlite3 *db = cli_open_db(ctx);
    if (!db)
        return kExitSetup;
    if (uid >= 0)
        printf(_("Feature database %s, user %d:\n"), path.c_str(), uid);
    else
        printf(_("Feature database %s, every user:\n"), path.c_str());
    // The range 0 to -1 takes in every index, and no driver name is given, so records of all
    // drivers appear; each line names its own.
    feature_info *list = bio_sto_get_feature_info(db, uid, -1, nullptr, 0, -1);
    print_records(list);
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return kExitOk;
}

// --uid has the same range and default as in the capture commands, so without options both work on
// the calling user.
const HostCommand kStoreCommands[] = {
    {"list",
     N_("list the enrolled fingers in the feature database"),
     cmd_list,
     {{"--uid", ValueKind::Int, "N", N_("the user whose fingers to list"), 0, INT_MAX,
       N_("the calling user, %d"), cli_default_uid},
      {"--all-users", ValueKind::Flag, nullptr, N_("list the fingers of every user"), 0, 0, nullptr,
       nullptr}}},
};

} // namespace

BIOHOST_COMMANDS(30, kStoreCommands);
