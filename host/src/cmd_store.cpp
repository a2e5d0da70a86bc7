/*
 * Commands on the feature database: list the enrolled fingers.
 */
#include <stdio.h>

#include <glib.h>

#include "cli.h"

namespace
{

const char kBiotypeFingerprint[] = N_("fingerprint");

int count_samples(const feature_info *info)
{
    int n = 0;
    for (const feature_sample *s = info->sample; s; s = s->next)
        n++;
    return n;
}

const char *biotype_text(int biotype)
{
    return biotype == BioT_FingerPrint ? _(kBiotypeFingerprint) : _("other");
}

/* Reads "--uid N" if present; false on a bad command line. */
bool parse_list_args(const std::vector<std::string> &args, int *uid)
{
    *uid = -1;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--uid" && i + 1 < args.size() && cli_parse_int(args[i + 1], uid) &&
            *uid >= 0) {
            i++;
            continue;
        }
        cli_error(_("list: unexpected argument %s (usage: list [--uid N])"), args[i].c_str());
        return false;
    }
    return true;
}

void print_records(const feature_info *list)
{
    int fingers = 0;
    for (const feature_info *info = list; info; info = info->next, fingers++) {
        int samples = count_samples(info);
        printf(_("  user %d, finger %d \"%s\": %s, driver %s, %d sample(s)\n"), info->uid,
               info->index, info->index_name ? info->index_name : "", biotype_text(info->biotype),
               info->driver ? info->driver : "", samples);
    }
    if (fingers == 0)
        printf("%s", _("No fingers are enrolled.\n"));
    else
        printf(_("%d enrolled finger(s).\n"), fingers);
}

int cmd_list(HostContext &ctx, const std::vector<std::string> &args)
{
    int uid;
    if (!parse_list_args(args, &uid))
        return kExitUsage;
    std::string path = cli_db_path(ctx);
    if (path.empty())
        return kExitSetup;
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        printf(_("No feature database at %s yet: nothing has been enrolled.\n"), path.c_str());
        return kExitOk;
    }
    sqlite3 *db = cli_open_db(ctx);
    if (!db)
        return kExitSetup;
    printf(_("Feature database %s:\n"), path.c_str());
    feature_info *list = bio_sto_get_feature_info(db, uid, -1, nullptr, 0, -1);
    print_records(list);
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return kExitOk;
}

const HostCommand kStoreCommands[] = {
    {"list", "[--uid N]", N_("list the enrolled fingers in the feature database"), cmd_list},
};

} // namespace

BIOHOST_COMMANDS(30, kStoreCommands);
