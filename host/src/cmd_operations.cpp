/*
 * The capture operations: enroll, verify, identify, and clean and search.
 * Each opens the sensor, runs the driver's operation while printing its
 * prompts, prints the outcome in words and closes the sensor. The host's
 * time-out (TimeoutMs, or --timeout) and Ctrl-C stop an operation through the
 * driver's stop operation (cli_operation.cpp).
 *
 * Nothing is deleted or replaced unless asked for by name: clean needs a finger
 * or --all-fingers, every user takes --all-users, and enrolling a finger that
 * is already enrolled takes --replace.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cli_fingers.h"
#include "cli_operation.h"
#include "cli_simulate.h"

namespace
{

// Turns parsed options into one driver operation per command, and that operation's result into an
// exit code. Each command first settles the user and, where one applies, the finger, and returns
// before touching the driver when the options conflict. Enroll, verify and identify then open the
// sensor, queue simulated presses, run through cli_run_operation and leave through finish, which
// reports and closes. Clean and search use cli_load_device instead, call the driver directly and
// close nothing. In the driver calls user -1 means every user, and the index range 0 to -1 means
// every finger.
constexpr int kDefaultIndex = 1;
// The default text of kName spells this name out again as a literal, so the two have to change
// together.
constexpr const char *kDefaultName = "finger";
/* Presses queued for a simulated enrollment: enough for ten to merge. */
constexpr int kSimEnrollPresses = 30;

// Takes a context it does not need because OptionSpec expects a function of this shape, like
// cli_default_uid. It returns the same constant that cmd_enroll hands to read_finger, so the
// default stated and the default applied agree.
int default_index(HostContext &)
{
    return kDefaultIndex;
}

// The range starts at 0, so -1 for every user is not a value to type here; clean reaches it
// through --all-users.
const OptionSpec kUid = {"--uid",
                         ValueKind::Int,
                         "N",
                         N_("the user whose fingers these are"),
                         0,
                         INT_MAX,
                         N_("the calling user, %d"),
                         cli_default_uid};
const OptionSpec kEnrollIndex = {"--index", ValueKind::Int, "N",  N_("the finger's index"),
                                 1,         INT_MAX,        "%d", default_index};
// Index 0 stays outside the range because cmd_verify passes 0 to the driver to mean every finger.
const OptionSpec kVerifyIndex = {"--index",
                                 ValueKind::Int,
                                 "N",
                                 N_("verify against this finger only"),
                                 1,
                                 INT_MAX,
                                 N_("every enrolled finger of the user"),
                                 nullptr};
// No default is stated, since clean refuses to run without either a finger or --all-fingers.
const OptionSpec kCleanIndex = {"--index", ValueKind::Int, "N",     N_("delete this finger"),
                                1,         INT_MAX,        nullptr, nullptr};
const OptionSpec kName = {"--name", ValueKind::Text,  "TEXT", N_("the finger's name"), 0,
                          0,        N_("\"finger\""), nullptr};
const OptionSpec kFingerName = {
    "--finger-name",
    ValueKind::Text,
    "NAME",
    N_("a finger by its usual name, e.g. right-index-finger (sets the index and the name)"),
    0,
    0,
    nullptr,
    nullptr};
const OptionSpec kReplace = {
    "--replace", ValueKind::Flag,
    nullptr,     N_("enroll the finger again when its index is already enrolled"),
    0,           0,
    nullptr,     nullptr};
// Built by a call at start-up, so it has to stand before kOperationCommands, which uses it:
// objects in one file are initialised in the order of their definition.
const OptionSpec kTimeout =
    cli_timeout_option(N_("stop the operation when it has not ended after MS milliseconds"));
const OptionSpec kAllUsers = {
    "--all-users", ValueKind::Flag, nullptr, N_("every user instead of one"), 0, 0,
    nullptr,       nullptr};
const OptionSpec kAllFingers = {
    "--all-fingers", ValueKind::Flag, nullptr, N_("every enrolled finger of the user(s)"), 0, 0,
    nullptr,         nullptr};

/* The finger a command is about: --finger-name, else --index and --name. */
struct Finger {
    int index = kDefaultIndex;
    std::string name = kDefaultName;
    // The index and name hold defaults even while this is false, so verify and clean test it
    // before they treat the index as a choice. A --name alone does not set it.
    bool given = false; /* --index or --finger-name was given */
};

/* Reads --finger-name / --index / --name; false (message printed) on a conflict. */
bool read_finger(const CommandArgs &args, int default_index, Finger *out)
{
    // The plain options are read first and stand unless --finger-name replaces them. For enroll,
    // "--index 3" gives index 3, name "finger" and given true, while "--name thumb" gives index 1,
    // name "thumb" and given false.
    out->index = args.get_int("--index", default_index);
    out->name = args.get_text("--name", kDefaultName);
    out->given = args.has("--index");
    if (!args.has("--finger-name"))
        return true;
    // A usual name sets both index and name, so either option beside it would be a second,
    // possibly different, answer.
    if (args.has("--index") || args.has("--name")) {
        cli_error("%s", _("--finger-name cannot be combined with --index or --name"));
        return false;
    }
    std::string name = args.get_text("--finger-name", "");
    const FingerName *finger = cli_finger_by_name(name);
    if (!finger) {
        cli_error(_("--finger-name: \"%s\" is not a finger name (%s)"), name.c_str(),
                  cli_finger_names().c_str());
        return false;
    }
    out->index = finger->index;
    out->name = finger->name;
    out->given = true;
    return true;
}

/* The time-out in force for an operation: --timeout, else the configuration's. */
int operation_timeout(HostContext &ctx, const CommandArgs &args)
{
    return args.get_int("--timeout", cli_config_timeout_ms(ctx));
}

// Ends an operation that ran on an opened sensor. The outcome is reported before the close, so
// nothing the close does to the device's state can change what is printed or the exit code.
int finish(HostContext &ctx, int wanted)
{
    bool good = cli_report_outcome(ctx, wanted);
    cli_close_device(ctx);
    return good ? kExitOk : kExitFailed;
}

/* kExitOk when finger `index` of `uid` may be enrolled: it is not enrolled yet,
 * or --replace was given; otherwise the exit code (message printed). */
int check_not_enrolled(HostContext &ctx, int uid, int index, bool replace)
{
    std::string path = cli_db_path(ctx);
    if (path.empty())
        return kExitSetup;
    // Negative is a failure and 0 means there is no database yet. Without a database nothing can
    // be enrolled, so the index is free and the database is not opened.
    int present = cli_db_present(path);
    if (present <= 0)
        return present < 0 ? kExitSetup : kExitOk;
    sqlite3 *db = cli_open_db(ctx);
    if (!db)
        return kExitSetup;
    // The same index as start and end narrows the search to one finger, and the device name limits
    // it to this driver's records. Finger 3 of one driver therefore does not block finger 3 of
    // another.
    feature_info *found =
        bio_sto_get_feature_info(db, uid, -1, ctx.device_name.c_str(), index, index);
    int rc = kExitOk;
    if (found && !replace) {
        cli_error(_("finger %d of user %d is already enrolled (\"%s\"); give --replace to enroll "
                    "it again"),
                  index, uid, found->index_name ? found->index_name : "");
        rc = kExitUsage;
    } else if (found) {
        // Only announces the replacement; nothing is deleted here, so the old record is still
        // there if the enrollment fails before replacing it.
        printf(_("Finger %d of user %d (\"%s\") is replaced once the new one is enrolled.\n"),
               index, uid, found->index_name ? found->index_name : "");
    }
    // Freed only now because both messages above read the name out of the record.
    bio_sto_free_feature_info_list(found);
    bio_sto_disconnect_db(db);
    return rc;
}

// Checks run from cheapest to most intrusive: options, then the database, then the sensor. A
// refused enrollment therefore never opens the device, and the early returns have nothing to
// close.
int cmd_enroll(HostContext &ctx, const CommandArgs &args)
{
    Finger finger;
    if (!read_finger(args, kDefaultIndex, &finger))
        return kExitUsage;
    int uid = args.get_int("--uid", cli_default_uid(ctx));
    if (!cli_check_index_name(uid, finger.index, finger.name))
        return kExitUsage;
    int rc = check_not_enrolled(ctx, uid, finger.index, args.has("--replace"));
    if (rc == kExitOk)
        rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf(_("Enrolling finger %d (\"%s\") of user %d: press the finger ten times.\n"),
           finger.index, finger.name.c_str(), uid);
    // Queued before the operation starts, because cli_run_operation does not return until the
    // operation has ended. Without a simulated sensor the call does nothing.
    cli_sim_press(kSimEnrollPresses, true);
    cli_run_operation(
        ctx, [&] { return bio_ops_enroll(ctx.dev, uid, finger.index, finger.name.c_str()); },
        operation_timeout(ctx, args), OPS_ENROLL_SUCCESS);
    // An enrollment may end before it has used all 30 presses; those left over would otherwise be
    // taken by the next operation in the same process.
    cli_sim_clear_presses();
    return finish(ctx, OPS_ENROLL_SUCCESS);
}

// Verifies against one finger or all of them. The default index given to read_finger is 0 rather
// than 1, so that leaving out the finger does not quietly pick finger 1.
int cmd_verify(HostContext &ctx, const CommandArgs &args)
{
    Finger finger;
    if (!read_finger(args, 0, &finger))
        return kExitUsage;
    int uid = args.get_int("--uid", cli_default_uid(ctx));
    int rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    if (finger.given)
        printf(_("Verifying against finger %d of user %d.\n"), finger.index, uid);
    else
        printf(_("Verifying against every enrolled finger of user %d.\n"), uid);
    cli_sim_press(1, false);
    int index = finger.given ? finger.index : 0;
    cli_run_operation(
        ctx, [&] { return bio_ops_verify(ctx.dev, uid, index); }, operation_timeout(ctx, args),
        OPS_VERIFY_MATCH);
    cli_sim_clear_presses();
    return finish(ctx, OPS_VERIFY_MATCH);
}

// Looks through all indexes of one user, so it takes no finger option. The matched user comes from
// the operation's return value, while success is judged by the device's result code.
int cmd_identify(HostContext &ctx, const CommandArgs &args)
{
    int uid = args.get_int("--uid", cli_default_uid(ctx));
    int rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf(_("Identifying the finger among the enrolled fingers of user %d.\n"), uid);
    cli_sim_press(1, false);
    OperationRun run = cli_run_operation(
        ctx, [&] { return bio_ops_identify(ctx.dev, uid, 0, -1); }, operation_timeout(ctx, args),
        OPS_IDENTIFY_MATCH);
    cli_sim_clear_presses();
    // The return value is a user id only on a match, so both are checked. This has to come before
    // finish, which closes the device.
    if (bio_get_ops_result(ctx.dev) == OPS_IDENTIFY_MATCH && run.returned >= 0)
        printf(_("Identified user: %d\n"), run.returned);
    return finish(ctx, OPS_IDENTIFY_MATCH);
}

/* What clean deletes, from --uid / --all-users and --index / --finger-name / --all-fingers. */
bool read_clean_selection(HostContext &ctx, const CommandArgs &args, int *uid, Finger *finger)
{
    if (args.has("--uid") && args.has("--all-users")) {
        cli_error("%s", _("clean: --uid and --all-users cannot be combined"));
        return false;
    }
    if (!read_finger(args, 0, finger))
        return false;
    bool all_fingers = args.has("--all-fingers");
    // Exactly one of the two must hold, so equal values are refused: both true means a finger and
    // --all-fingers, both false means neither was named. The message is picked by which of these
    // it is.
    if (finger->given == all_fingers) {
        cli_error("%s", finger->given
                            ? _("clean: --all-fingers cannot be combined with a finger")
                            : _("clean: name the finger to delete (--index N or --finger-name "
                                "NAME), or give --all-fingers"));
        return false;
    }
    *uid = args.has("--all-users") ? -1 : args.get_int("--uid", cli_default_uid(ctx));
    return true;
}

// Deletes stored fingers without a press, so there is no cli_run_operation, no time-out and no
// simulated press. It ends with cli_report_outcome rather than finish, as the device was loaded
// and not opened.
int cmd_clean(HostContext &ctx, const CommandArgs &args)
{
    // Left unset until read_clean_selection succeeds; it must not be read on the failing path.
    int uid;
    Finger finger;
    if (!read_clean_selection(ctx, args, &uid, &finger))
        return kExitUsage;
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    // Finger 3 becomes the range 3 to 3, and --all-fingers becomes 0 to -1.
    int start = finger.given ? finger.index : 0;
    int end = finger.given ? finger.index : -1;
    if (finger.given && uid >= 0)
        printf(_("Deleting finger %d of user %d.\n"), finger.index, uid);
    else if (finger.given)
        printf(_("Deleting finger %d of every user.\n"), finger.index);
    else if (uid >= 0)
        printf(_("Deleting every enrolled finger of user %d.\n"), uid);
    else
        printf("%s", _("Deleting every enrolled finger of every user.\n"));
    bio_ops_clean(ctx.dev, uid, start, end);
    return cli_report_outcome(ctx, OPS_CLEAN_SUCCESS) ? kExitOk : kExitFailed;
}

/* A driver without search either has no search slot or answers that it is switched off. */
bool search_switched_off(bio_dev *dev)
{
    // Both values are needed: the device status tells that it is disabled, and the result code
    // ties the answer to a search.
    return bio_get_dev_status(dev) == DEVS_COMM_DISABLE &&
           bio_get_ops_result(dev) == OPS_SEARCH_STOP_BY_USER;
}

// Reports only whether a search matched, not which records did.
int cmd_search(HostContext &ctx, const CommandArgs &args)
{
    int uid = args.get_int("--uid", cli_default_uid(ctx));
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    // The driver's slot may be empty, so it is tested before the call and again below.
    feature_info *found = ctx.dev->ops_search ? bio_ops_search(ctx.dev, uid, 0, -1) : nullptr;
    // The matches themselves are not printed, so the list is released at once; the outcome is read
    // from the device.
    bio_sto_free_feature_info_list(found);
    // Comes before cli_report_outcome because with an empty slot no search has run, and the device
    // holds no search result to put into words.
    if (!ctx.dev->ops_search || search_switched_off(ctx.dev)) {
        printf("%s", _("Result: search is not supported by this driver.\n"));
        return kExitFailed;
    }
    return cli_report_outcome(ctx, OPS_SEARCH_MATCH) ? kExitOk : kExitFailed;
}

const char kTimeoutDetails[] =
    N_("The host stops the operation through the driver when it has not ended within the\n"
       "time-out (TimeoutMs in the [biohost] group of the configuration, or --timeout),\n"
       "prints that it timed out and exits with 1. Ctrl-C stops it the same way.\n");

// Each option list has to match what the command's function reads. Verify leaves out --name, for
// instance, because a name plays no part in choosing the finger to compare.
const HostCommand kOperationCommands[] = {
    {"enroll",
     N_("enroll a finger: ten presses, stored as a template file and a database record"),
     cmd_enroll,
     {kUid, kEnrollIndex, kName, kFingerName, kReplace, kTimeout},
     "",
     0,
     kTimeoutDetails},
    {"verify",
     N_("verify a finger against one enrolled finger (--index) or all of the user's"),
     cmd_verify,
     {kUid, kVerifyIndex, kFingerName, kTimeout},
     "",
     0,
     kTimeoutDetails},
    {"identify",
     N_("identify a finger among the user's enrolled fingers"),
     cmd_identify,
     {kUid, kTimeout},
     "",
     0,
     kTimeoutDetails},
    {"clean",
     N_("delete one enrolled finger, or with --all-fingers every finger, of a user"),
     cmd_clean,
     {kUid, kCleanIndex, kFingerName, kAllFingers, kAllUsers}},
    {"search", N_("search for a finger (when the driver offers it)"), cmd_search, {kUid}},
};
// The command functions are local to this file and are reached only through this table.
BIOHOST_COMMANDS(20, kOperationCommands);

} // namespace
