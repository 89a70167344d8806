// The dialog facility: the open dialog (folders or files, GtkFileChooserNative), the save dialog and
// message boxes. The permission set lets the page call only the open dialog.
#include "names/names.h"
#include "shell/runtime.h"

namespace {

// Allocated once per shown dialog and passed as the signal's user data. The response handler
// adopts it into a unique_ptr and frees it after answering. multiple is read only by choosers, and
// answers_choice only by message boxes.
struct PendingDialog {
    std::shared_ptr<Responder> responder;
    bool multiple = false;
    bool answers_choice = false;
};

// Gives the fallback when the key is absent or its value is not a JSON string.
std::string text_option(const nlohmann::json& options, const char* key, std::string fallback = "") {
    auto value = options.find(key);
    return value != options.end() && value->is_string() ? value->get<std::string>() : fallback;
}

// True only for a JSON boolean true; a string "true" or the number 1 counts as false.
bool flag_option(const nlohmann::json& options, const char* key) {
    auto value = options.find(key);
    return value != options.end() && value->is_boolean() && value->get<bool>();
}

// Anything other than an object becomes an empty object, so later lookups simply find nothing.
nlohmann::json options_of(const BuiltinCall& call) {
    auto options = call.args.find("options");
    return options != call.args.end() && options->is_object() ? *options : nlohmann::json::object();
}

// The chosen paths as JSON: the file names' bytes as text (names.h), one string or an array of them;
// null when none was chosen.
std::string chosen_paths(GtkFileChooser* chooser, bool multiple) {
    // The list and its names are newly allocated. They are copied into JSON strings and then freed
    // together at the g_slist_free_full call.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    std::vector<std::string> paths;
    for (GSList* item = files; item; item = item->next) paths.push_back(json_string(name_text(static_cast<const char*>(item->data))));
    g_slist_free_full(files, g_free);
    if (paths.empty()) return "null";
    // In single-selection mode only the first name is returned, already quoted as a JSON string.
    if (!multiple) return paths.front();
    std::string list = "[";
    // A comma goes before every element except the first; size() > 1 means something follows the
    // opening bracket.
    for (const std::string& path : paths) list += (list.size() > 1 ? "," : "") + path;
    return list + "]";
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    pending->responder->answer_json(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple)
                                                                    : std::string("null"));
    // Drops the reference taken by gtk_file_chooser_native_new, after the answer has been sent.
    g_object_unref(dialog);
}

// A modal chooser on the calling window; answers the chosen path(s), or null when cancelled.
void show_chooser(BuiltinCall call, GtkFileChooserAction action, const char* accept, bool multiple) {
    nlohmann::json options = options_of(call);
    std::string title = text_option(options, "title");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), call.window, action, accept, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    std::string start = text_option(options, "defaultPath");
    // defaultPath is turned back into file-name bytes with name_bytes before it is given to the
    // toolkit.
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), name_bytes(start).c_str());
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response),
                     (new PendingDialog{std::move(call.responder), multiple}));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void open(Runtime&, BuiltinCall call) {
    nlohmann::json options = options_of(call);
    bool folders = flag_option(options, "directory");
    bool multiple = flag_option(options, "multiple");
    show_chooser(std::move(call), folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                 "_Open", multiple);
}

void save(Runtime&, BuiltinCall call) {
    show_chooser(std::move(call), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", false);
}

// message answers null; ask and confirm answer whether the user agreed.
void on_box_response(GtkDialog* box, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    // Only OK and Yes count as agreement; any other response, such as Cancel, No or closing the
    // box, gives false.
    bool agreed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    pending->responder->answer_json(pending->answers_choice ? (agreed ? "true" : "false") : "null");
    gtk_widget_destroy(GTK_WIDGET(box));
}

void message_box(BuiltinCall call, GtkButtonsType buttons, bool answers_choice) {
    std::string text = call.args.value("message", std::string());
    std::string title = call.args.value("title", std::string());
    // The message goes through "%s", so percent signs in the page's text are not read as format
    // directives.
    GtkWidget* box = gtk_message_dialog_new(call.window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, buttons, "%s", text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(on_box_response),
                     (new PendingDialog{std::move(call.responder), false, answers_choice}));
    gtk_widget_show(box);
}

void message(Runtime&, BuiltinCall call) { message_box(std::move(call), GTK_BUTTONS_OK, false); }
void ask(Runtime&, BuiltinCall call) { message_box(std::move(call), GTK_BUTTONS_YES_NO, true); }
void confirm(Runtime&, BuiltinCall call) { message_box(std::move(call), GTK_BUTTONS_OK_CANCEL, true); }

}  // namespace

Facility dialog_facility() {
    return Facility{"dialog", {{"open", open}, {"save", save}, {"message", message}, {"ask", ask}, {"confirm", confirm}}};
}
