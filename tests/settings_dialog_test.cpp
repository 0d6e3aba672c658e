// The lyrics settings dialog of the real quenvo.dll, as a real window under an X display. A
// host-like thread opens it through slot 31 and runs its modal loop; the test reads and types
// into its fields and presses its buttons and keys with window messages, and watches what reaches
// the host's settings store.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/host_api.h"
#include "resources/resource.h"
#include "test_support.h"

// The signature of the DLL's exported entry: SetUp looks it up by name, and Table() calls it with
// 4 and FakeHostProvider to get the plug-in's function table, which holds ShowLyricsSettings.
typedef const InputPluginTable*(WINAPI* GetInterfaceFn)(DWORD, HostTableProvider);

// The section every host call must name: GetString and GetInt refuse any other, and the OK test
// expects each of the seven Set calls to carry it.
static const char kSection[] = "FFmpeg video";
// The order the OK test expects the seven Set calls in; entry i is compared with the key of
// gStoreCalls[i].
static const char* const kKeyOrder[] = {"ServiceURL", "UseService",   "SaveSidecar", "CurColor",
                                        "FontName",   "FontSize",     "OffsetTenths"};

// A text that needs more than 1024 wide characters, terminator included, makes the conversion fail
// and gives an empty string rather than a cut one. The longest text typed here is the
// 300-character address.
static std::wstring Wide(const std::string& utf8) {
    wchar_t buffer[1024];
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buffer, 1024);
    return n > 0 ? std::wstring(buffer) : std::wstring();
}

// Texts read by Text come through a 1024-unit buffer, and each unit takes at most three UTF-8
// bytes, so they fit in 4096. A failed conversion gives an empty string.
static std::string Utf8(const wchar_t* wide) {
    char buffer[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, sizeof(buffer), NULL, NULL);
    return n > 0 ? std::string(buffer) : std::string();
}

// -- The host's side: its settings store and its function tables.

typedef std::map<std::string, std::string> Store;  // key -> text; integers in decimal
// Each test fills this before calling Table(). Only GetString and GetInt read it. The Set
// functions never write it, so a later Table() loads the old values again rather than what OK
// stored.
static Store gStored;                               // what the plug-in may load
struct StoreCall {
    std::string section, key, value;
};
// Cleared in SetUp and again at the end of Table(), so what it holds after a dialog run is only
// what that run stored.
static std::vector<StoreCall> gStoreCalls;  // every Set call, in order

// Installed in SetUp as the host's version query; it returns the same fixed value on every call.
static DWORD WINAPI FakeVersion(void) {
    return 0x03080200;
}
// Returns FALSE for another section, an unknown key or a zero-size buffer. lstrcpynA copies at
// most size - 1 characters and a terminator, so a stored text longer than the plug-in's buffer
// arrives cut.
static BOOL WINAPI GetString(const char* section, const char* key, char* buffer, DWORD size) {
    auto it = gStored.find(key);
    if (strcmp(section, kSection) != 0 || it == gStored.end() || size == 0)
        return FALSE;
    lstrcpynA(buffer, it->second.c_str(), (int)size);
    return TRUE;
}
// strtol reads decimal and stops at the first non-digit, so a stored text that is no number
// arrives as 0, still with TRUE. "5" for SaveSidecar arrives as 5, which the OK test expects to
// show as a checked box.
static BOOL WINAPI GetInt(const char* section, const char* key, int* value) {
    auto it = gStored.find(key);
    if (strcmp(section, kSection) != 0 || it == gStored.end())
        return FALSE;
    *value = (int)strtol(it->second.c_str(), NULL, 10);
    return TRUE;
}
// Only records the call, in order; returning TRUE each time means the plug-in never sees a failed
// store.
static BOOL WINAPI SetString(const char* section, const char* key, const char* text) {
    gStoreCalls.push_back({section, key, text});
    return TRUE;
}
// Records the integer as decimal text, so string and integer stores compare alike in StoredByCalls
// and Describe.
static BOOL WINAPI SetInt(const char* section, const char* key, const int* value) {
    gStoreCalls.push_back({section, key, std::to_string(*value)});
    return TRUE;
}


// The stored values as one text per key, in the order the plug-in stores them.
static Store StoredByCalls() {
    // A key stored twice keeps its last value. The map sorts by key name, so the order of the
    // calls is checked separately against kKeyOrder.
    Store out;
    for (const StoreCall& call : gStoreCalls)
        out[call.key] = call.value;
    return out;
}

// -- The dialog, found among this process's windows.

struct FoundDialogs {
    std::vector<HWND> windows;
};
// Keeps a window only if all four hold: this process, the dialog class "#32770", this exact
// caption and visible. A caption longer than 63 characters is cut and fails to match. It always
// returns TRUE, so every top-level window is visited and the second-request test can count copies.
static BOOL CALLBACK CollectDialog(HWND window, LPARAM param) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char cls[32] = "";
    wchar_t caption[64] = L"";
    GetClassNameA(window, cls, sizeof(cls));
    // Read without a message, so that a dialog whose thread is busy cannot stall the search.
    InternalGetWindowText(window, caption, 64);
    if (pid == GetCurrentProcessId() && strcmp(cls, "#32770") == 0 &&
        wcscmp(caption, L"FFmpeg lyrics") == 0 && IsWindowVisible(window))
        ((FoundDialogs*)param)->windows.push_back(window);
    return TRUE;
}
// EnumWindows visits top-level windows only; this fits because the dialog is owned by the host
// window, not a child of it.
static std::vector<HWND> SettingsDialogs() {
    FoundDialogs found;
    EnumWindows(CollectDialog, (LPARAM)&found);
    return found.windows;
}

// A private message for the host window, in the WM_APP range that the system leaves to
// applications.
static const UINT kAskAgain = WM_APP + 1;

// One opening of the dialog: a host thread with a main window of its own calls slot 31 with that
// window as the owner and sits in the dialog's modal loop until the dialog ends. A kAskAgain
// message to the host window makes the host ask for the dialog again from inside that loop, as a
// host's menu would.
class DialogRun {
public:
    // Waits up to 10 s for the host window to exist, then polls up to 500 times, 20 ms apart,
    // about 10 s in all, for a visible dialog. If none appears, dialog_ stays NULL, and every test
    // asserts on that first.
    explicit DialogRun(const InputPluginTable* table) : table_(table) {
        ready_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        askedAgain_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        thread_ = CreateThread(NULL, 0, HostThread, this, 0, &threadId_);
        WaitForSingleObject(ready_, 10000);
        for (int i = 0; i < 500 && !dialog_; i++) {
            std::vector<HWND> found = SettingsDialogs();
            if (!found.empty())
                dialog_ = found[0];
            else
                Sleep(20);
        }
    }
    // A dialog the test did not end is cancelled here, so the modal loop returns and the host
    // thread can be joined. The thread is waited for before the events are closed, because it
    // still uses them.
    ~DialogRun() {
        if (!ended_ && dialog_)
            PostMessageA(dialog_, WM_COMMAND, IDCANCEL, 0);
        if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0)
            ADD_FAILURE() << "the dialog's host thread did not end";
        CloseHandle(thread_);
        CloseHandle(ready_);
        CloseHandle(askedAgain_);
    }

    HWND dialog() const { return dialog_; }
    HWND host() const { return host_; }
    // Used with GetGUIThreadInfo: the dialog belongs to the host thread, so its focus is kept
    // there and not on the test's thread.
    DWORD threadId() const { return threadId_; }

    // The text is read through a message to a control of the host thread; the reply comes while
    // that thread sits in the modal loop. Texts are cut to 1023 wide characters.
    std::string Text(int id) const {
        wchar_t text[1024] = L"";
        GetDlgItemTextW(dialog_, id, text, 1024);
        return Utf8(text);
    }
    // The whole text is replaced without keystrokes, so keyboard filters such as ES_NUMBER on the
    // size field do not apply. The plug-in's own checks see whatever is set.
    void Type(int id, const std::string& utf8) const {
        SetDlgItemTextW(dialog_, id, Wide(utf8).c_str());
    }
    bool Checked(int id) const {
        return SendDlgItemMessageA(dialog_, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    // Sets the box's state without a click, so the dialog gets no BN_CLICKED; only what the box
    // holds when the dialog ends counts.
    void Check(int id, bool on) const {
        SendDlgItemMessageA(dialog_, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    }

    // Posts what ends the dialog and returns slot 31's result (-2 when the dialog did not end).
    INT_PTR End(HWND target, UINT message, WPARAM first, LPARAM second) {
        PostMessageA(target, message, first, second);
        if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0)
            return -2;
        ended_ = true;
        return result_;
    }
    // The button handles BM_CLICK as a click and sends the dialog its WM_COMMAND, as a mouse press
    // would.
    INT_PTR PressOk() { return End(GetDlgItem(dialog_, IDOK), BM_CLICK, 0, 0); }
    INT_PTR PressCancel() { return End(GetDlgItem(dialog_, IDCANCEL), BM_CLICK, 0, 0); }

    // The second request; returns its result, or -2 when the host did not make it.
    INT_PTR AskAgain() {
        PostMessageA(host_, kAskAgain, 0, 0);
        if (WaitForSingleObject(askedAgain_, 10000) != WAIT_OBJECT_0)
            return -2;
        return secondResult_;
    }

private:
    // The run pointer comes from GWLP_USERDATA, which HostThread sets right after creating the
    // window. kAskAgain is posted only after ready_, so the pointer is in place by then.
    static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
        if (message == kAskAgain) {
            DialogRun* run = (DialogRun*)GetWindowLongPtrA(window, GWLP_USERDATA);
            run->secondResult_ = run->table_->ShowLyricsSettings(window);
            SetEvent(run->askedAgain_);
            return 0;
        }
        return DefWindowProcA(window, message, first, second);
    }
    // The class is registered on the first run only and kept for later ones; registering the same
    // name again would fail and leave cls 0. The runs in these tests follow one another, never
    // overlapping.
    static DWORD WINAPI HostThread(void* param) {
        DialogRun* run = (DialogRun*)param;
        static ATOM cls = 0;
        if (!cls) {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = HostWindowProc;
            wc.hInstance = GetModuleHandleA(NULL);
            wc.lpszClassName = "SettingsTestHost";
            cls = RegisterClassA(&wc);
        }
        // Hidden: under Wine without a window manager every top-level window that is shown costs
        // a wait of about two seconds when it goes away.
        run->host_ = CreateWindowA("SettingsTestHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                   NULL, NULL, GetModuleHandleA(NULL), NULL);
        // Set before ready_, so the window procedure can find the run once the constructor has
        // returned.
        SetWindowLongPtrA(run->host_, GWLP_USERDATA, (LONG_PTR)run);
        // Signalled before the slot call, because that call does not return until the dialog ends.
        SetEvent(run->ready_);
        // The tests expect 1 after OK and 0 after any way of backing out.
        run->result_ = run->table_->ShowLyricsSettings(run->host_);
        // Destroyed on the thread that created it, the only one allowed to destroy it.
        DestroyWindow(run->host_);
        return 0;
    }

    const InputPluginTable* table_;
    HANDLE thread_ = NULL, ready_ = NULL, askedAgain_ = NULL;
    DWORD threadId_ = 0;
    HWND host_ = NULL, dialog_ = NULL;
    // -2 marks that no result has been returned.
    INT_PTR result_ = -2, secondResult_ = -2;
    bool ended_ = false;
};

class SettingsDialogTest : public ::testing::Test {
protected:
    HMODULE module = NULL;
    GetInterfaceFn getInterface = NULL;

    // Each test starts with a fresh temp folder, an empty store, no recorded calls and the four
    // fake settings functions offered to the plug-in. One test turns the offer off before calling
    // Table().
    void SetUp() override {
        UseFreshTempFolder("dialog");
        gStored.clear();
        gStoreCalls.clear();
        gFakeOfferConfig = true;
        gFakeMisc.QueryHostVersion = FakeVersion;
        gFakeConfig.GetConfigString = GetString;
        gFakeConfig.GetConfigInt = GetInt;
        gFakeConfig.SetConfigString = SetString;
        gFakeConfig.SetConfigInt = SetInt;
        module = LoadLibraryA(PluginDllPath().c_str());
        ASSERT_NE(module, nullptr) << PluginDllPath();
        getInterface = (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface");
        ASSERT_NE(getInterface, nullptr);
        // The dialog opens at an offset from the cursor, so a fixed cursor gives each test the
        // same place. For 500,300 the corner is 340,280.
        SetCursorPos(500, 300);
    }
    void TearDown() override {
        if (module)
            FreeLibrary(module);
    }

    // Requests the table, which loads the settings from gStored afresh.
    const InputPluginTable* Table() {
        // Calls to the fake settings functions made while the table is set up are dropped, so
        // gStoreCalls holds only what a dialog run stores. EXPECT, not ASSERT, is used because the
        // function returns a value; callers assert on the table.
        const InputPluginTable* table = getInterface(4, FakeHostProvider);
        EXPECT_NE(table, nullptr);
        EXPECT_NE(table ? table->ShowLyricsSettings : nullptr, nullptr);
        gStoreCalls.clear();
        return table;
    }
};

// The seven fields as texts: checkboxes as "1" and "0", everything else as the field shows it.
static Store Shown(const DialogRun& run) {
    // The map is ordered by key, so Describe of two such stores compares them field by field,
    // whatever order they were listed in.
    return {
        {"ServiceURL", run.Text(IDC_SERVICE_URL)},
        {"UseService", run.Checked(IDC_USE_SERVICE) ? "1" : "0"},
        {"SaveSidecar", run.Checked(IDC_SAVE_SIDECAR) ? "1" : "0"},
        {"CurColor", run.Text(IDC_CUR_COLOR)},
        {"FontName", run.Text(IDC_FONT_NAME)},
        {"FontSize", run.Text(IDC_FONT_SIZE)},
        {"OffsetTenths", run.Text(IDC_OFFSET_TENTHS)},
    };
}

// Joins the pairs in key order into one text, so a failed comparison prints every field at once.
static std::string Describe(const Store& values) {
    std::string out;
    for (const auto& kv : values)
        out += kv.first + "=" + kv.second + "; ";
    return out;
}

TEST_F(SettingsDialogTest, FieldsShowTheSettings) {
    struct Case {
        const char* name;
        Store stored;
        Store shown;
    };
    // Worked example for the second case: 22426642 is 0x01563412. Its low three bytes, read in
    // reverse, give 123456, and byte 3 (01) stands in front, hence "1123456". The OK test's FF8000
    // and 0x0080FF show the same swap.
    const Case cases[] = {
        {"built-in defaults",
         {},
         {{"ServiceURL", "http://localhost:88"}, {"UseService", "1"}, {"SaveSidecar", "1"},
          {"CurColor", "88FF00"}, {"FontName", "SimSun"}, {"FontSize", "18"}, {"OffsetTenths", "0"}}},
        // A colour with byte 3 set shows more than six digits; a font name beyond ASCII shows as
        // the characters its UTF-8 bytes stand for.
        {"loaded from the store",
         {{"ServiceURL", "http://lyrics.example:88"}, {"UseService", "0"}, {"SaveSidecar", "0"},
          {"CurColor", "22426642"}, {"FontName", "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91"},
          {"FontSize", "72"}, {"OffsetTenths", "-600"}},
         {{"ServiceURL", "http://lyrics.example:88"}, {"UseService", "0"}, {"SaveSidecar", "0"},
          {"CurColor", "1123456"}, {"FontName", "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91"},
          {"FontSize", "72"}, {"OffsetTenths", "-600"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Table(), because the settings are loaded when the table is requested.
        gStored = c.stored;
        const InputPluginTable* table = Table();
        ASSERT_NE(table, nullptr);
        DialogRun run(table);
        ASSERT_NE(run.dialog(), nullptr) << "no dialog appeared";
        EXPECT_EQ(Describe(Shown(run)), Describe(c.shown));
        EXPECT_EQ(run.PressCancel(), 0);
        // Cancel stores nothing, not even the values just loaded.
        EXPECT_TRUE(gStoreCalls.empty());
    }
}

// The ways a user confirms: the OK button, or Enter in a field (the default button).
TEST_F(SettingsDialogTest, OkStoresAllSevenInOrderAndAppliesThemAtOnce) {
    struct Way {
        const char* name;
        bool enterKey;
    };
    // Both ways run from the same stored state, and each gets a freshly loaded table.
    for (const Way way : {Way{"OK button", false}, Way{"Enter key", true}}) {
        SCOPED_TRACE(way.name);
        // Only two keys are stored, so the other five come from the built-in defaults.
        // SaveSidecar's 5 is expected to show as checked.
        gStored = {{"UseService", "0"}, {"SaveSidecar", "5"}};
        const InputPluginTable* table = Table();
        ASSERT_NE(table, nullptr);
        const Store typed = {
            {"ServiceURL", "http://my.example/lrc"}, {"UseService", "1"}, {"SaveSidecar", "0"},
            {"CurColor", "FF8000"}, {"FontName", "Arial"}, {"FontSize", "24"},
            {"OffsetTenths", "-15"}};
        {
            DialogRun run(table);
            ASSERT_NE(run.dialog(), nullptr);
            EXPECT_FALSE(run.Checked(IDC_USE_SERVICE));
            EXPECT_TRUE(run.Checked(IDC_SAVE_SIDECAR));
            run.Type(IDC_SERVICE_URL, typed.at("ServiceURL"));
            run.Check(IDC_USE_SERVICE, true);
            run.Check(IDC_SAVE_SIDECAR, false);
            run.Type(IDC_CUR_COLOR, typed.at("CurColor"));
            run.Type(IDC_FONT_NAME, typed.at("FontName"));
            run.Type(IDC_FONT_SIZE, typed.at("FontSize"));
            run.Type(IDC_OFFSET_TENTHS, typed.at("OffsetTenths"));
            // WM_KEYDOWN with VK_RETURN is posted, not sent, so the modal loop's dialog-message
            // handling sees it and turns it into the default button's command, IDOK.
            INT_PTR result = way.enterKey
                ? run.End(GetDlgItem(run.dialog(), IDC_FONT_NAME), WM_KEYDOWN, VK_RETURN, 0)
                : run.PressOk();
            EXPECT_EQ(result, 1);
        }
        // Exactly seven calls, one per field, in kKeyOrder's order, each in kSection.
        ASSERT_EQ(gStoreCalls.size(), 7u);
        for (size_t i = 0; i < 7; i++) {
            EXPECT_EQ(gStoreCalls[i].section, kSection) << i;
            EXPECT_EQ(gStoreCalls[i].key, kKeyOrder[i]) << i;
        }
        Store expected = typed;
        // Typed FF8000 is red FF, green 80, blue 00; with red in the low byte it is stored as
        // 0x0080FF, which is 33023 in decimal.
        expected["CurColor"] = std::to_string(0x0080FF);  // red in the low byte
        EXPECT_EQ(Describe(StoredByCalls()), Describe(expected));

        // In force without a new load: the next opening shows what was taken.
        gStoreCalls.clear();
        // The same table is used without Table(), so nothing is reloaded. The values shown can
        // only come from the plug-in's memory, and the colour shows again as FF8000.
        DialogRun again(table);
        ASSERT_NE(again.dialog(), nullptr);
        EXPECT_EQ(Describe(Shown(again)), Describe(typed));
        EXPECT_EQ(again.PressCancel(), 0);
        EXPECT_TRUE(gStoreCalls.empty());
    }
}

// One case per field and opening: every opening types the next case of each field, so that a
// refused value in one field is seen not to keep the others from being taken. The stored state
// differs from the defaults everywhere, so that a refused value shows as the stored one.
TEST_F(SettingsDialogTest, EachFieldTakesWhatPassesItsCheck) {
    // The colour is stored as 0x123456, which is 1193046 in decimal; each value differs from the
    // defaults.
    const Store base = {{"ServiceURL", "http://stored.example:88"}, {"UseService", "1"},
                        {"SaveSidecar", "1"}, {"CurColor", std::to_string(0x123456)},
                        {"FontName", "Arial"}, {"FontSize", "20"}, {"OffsetTenths", "25"}};
    // 7 + 293 = 300 characters.
    const std::string longUrl = "http://" + std::string(293, 'u');
    const std::string longFont(70, 'f');
    const std::string chineseFont = "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91";
    struct Case {
        const char* name;
        int id;
        std::string text;  // for a check box: "1" checks it, "0" clears it
        const char* key;
        std::string stored;
    };
    // Worked examples: "12G456" is read up to G as 0x12, so blue 12 and red 00, which is stored as
    // 0x120000. "0x00ff" is six characters, so it passes the length check, and it is read as blue
    // FF, stored as 0xFF0000.
    const Case cases[] = {
        {"colour FF0000 is red", IDC_CUR_COLOR, "FF0000", "CurColor", std::to_string(0x0000FF)},
        {"colour 0000FF is blue", IDC_CUR_COLOR, "0000FF", "CurColor", std::to_string(0xFF0000)},
        {"colour 00FF00 is green", IDC_CUR_COLOR, "00FF00", "CurColor", std::to_string(0x00FF00)},
        {"colour of 3 digits refused", IDC_CUR_COLOR, "FFF", "CurColor", base.at("CurColor")},
        {"colour of 7 digits refused", IDC_CUR_COLOR, "1234567", "CurColor", base.at("CurColor")},
        {"empty colour refused", IDC_CUR_COLOR, "", "CurColor", base.at("CurColor")},
        {"six non-hex letters are black", IDC_CUR_COLOR, "GHIJKL", "CurColor", "0"},
        {"colour read up to a non-digit", IDC_CUR_COLOR, "12G456", "CurColor", std::to_string(0x120000)},
        {"colour with a 0x prefix", IDC_CUR_COLOR, "0x00ff", "CurColor", std::to_string(0xFF0000)},
        {"size 7 refused", IDC_FONT_SIZE, "7", "FontSize", "20"},
        {"size 73 refused", IDC_FONT_SIZE, "73", "FontSize", "20"},
        {"empty size refused", IDC_FONT_SIZE, "", "FontSize", "20"},
        {"size 8 taken", IDC_FONT_SIZE, "8", "FontSize", "8"},
        {"size 72 taken", IDC_FONT_SIZE, "72", "FontSize", "72"},
        {"offset -600 taken", IDC_OFFSET_TENTHS, "-600", "OffsetTenths", "-600"},
        {"offset 600 taken", IDC_OFFSET_TENTHS, "600", "OffsetTenths", "600"},
        {"offset -601 refused", IDC_OFFSET_TENTHS, "-601", "OffsetTenths", "25"},
        {"offset 601 refused", IDC_OFFSET_TENTHS, "601", "OffsetTenths", "25"},
        {"empty offset is 0", IDC_OFFSET_TENTHS, "", "OffsetTenths", "0"},
        {"offset that is no number is 0", IDC_OFFSET_TENTHS, "soon", "OffsetTenths", "0"},
        {"70-character font name keeps 63 bytes", IDC_FONT_NAME, longFont, "FontName", longFont.substr(0, 63)},
        {"empty font name taken", IDC_FONT_NAME, "", "FontName", ""},
        {"font name beyond ASCII stored as UTF-8", IDC_FONT_NAME, chineseFont, "FontName", chineseFont},
        {"300-character service address keeps 255", IDC_SERVICE_URL, longUrl, "ServiceURL", longUrl.substr(0, 255)},
        {"empty service address taken", IDC_SERVICE_URL, "", "ServiceURL", ""},
        {"online lyrics turned off", IDC_USE_SERVICE, "0", "UseService", "0"},
        {"saving next to the track turned off", IDC_SAVE_SIDECAR, "0", "SaveSidecar", "0"},
    };
    // Case pointers grouped by control id, each field's cases in table order.
    std::map<int, std::vector<const Case*>> byField;
    for (const Case& c : cases)
        byField[c.id].push_back(&c);
    // Opening r types case r of every field that still has one; a field whose cases have run out
    // keeps its stored value. The colour field's nine cases make nine openings, and the loop ends
    // at the first round with nothing left.
    for (size_t round = 0;; round++) {
        std::vector<const Case*> now;
        for (const auto& field : byField)
            if (round < field.second.size())
                now.push_back(field.second[round]);
        if (now.empty())
            break;
        // Reset and reloaded on every opening, so values taken in one round are gone from the
        // plug-in's memory before the next.
        gStored = base;
        const InputPluginTable* table = Table();
        ASSERT_NE(table, nullptr);
        {
            DialogRun run(table);
            ASSERT_NE(run.dialog(), nullptr) << "opening " << round + 1;
            for (const Case* c : now) {
                // Check boxes are set, not typed: "1" checks and "0" clears.
                if (c->id == IDC_USE_SERVICE || c->id == IDC_SAVE_SIDECAR)
                    run.Check(c->id, c->text == "1");
                else
                    run.Type(c->id, c->text);
            }
            EXPECT_EQ(run.PressOk(), 1) << "opening " << round + 1;
        }
        // Each field expects base unless a case of this opening names it, and then that case's
        // result.
        Store expected = base;
        for (const Case* c : now)
            expected[c->key] = c->stored;
        Store stored = StoredByCalls();
        // Seven calls even when fields are refused, because a refused field stores its loaded
        // value again.
        EXPECT_EQ(gStoreCalls.size(), 7u) << "opening " << round + 1;
        for (const auto& kv : expected) {
            // A failure names the case that typed into the field, or "untouched" plus the key for
            // a field left alone.
            std::string name = "untouched " + kv.first;
            for (const Case* c : now)
                if (kv.first == c->key)
                    name = c->name;
            EXPECT_EQ(stored[kv.first], kv.second) << name;
        }
    }
}

// The ways a user backs out: the Cancel button, Esc in a field, the close box.
TEST_F(SettingsDialogTest, CancelAfterEditingEverythingChangesNothing) {
    struct Way {
        const char* name;
        int target;  // control to send to, 0 for the dialog
        UINT message;
        WPARAM first;
    };
    const Way ways[] = {
        {"Cancel button", IDCANCEL, BM_CLICK, 0},
        {"Esc key", IDC_SERVICE_URL, WM_KEYDOWN, VK_ESCAPE},
        {"close box", 0, WM_CLOSE, 0},
    };
    // Two keys differ from the defaults, so a restore to the defaults would show in the comparison
    // as well.
    gStored = {{"FontName", "Arial"}, {"OffsetTenths", "25"}};
    const InputPluginTable* table = Table();
    ASSERT_NE(table, nullptr);
    // The values shown before any edit; every later opening must match them.
    Store before;
    {
        DialogRun run(table);
        ASSERT_NE(run.dialog(), nullptr);
        before = Shown(run);
        EXPECT_EQ(run.PressCancel(), 0);
    }
    // The table is never reloaded, so any edited value kept in memory after backing out would show
    // in the next opening.
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        {
            DialogRun run(table);
            ASSERT_NE(run.dialog(), nullptr);
            run.Type(IDC_SERVICE_URL, "http://changed.example/");
            run.Check(IDC_USE_SERVICE, false);
            run.Check(IDC_SAVE_SIDECAR, false);
            run.Type(IDC_CUR_COLOR, "0000FF");
            run.Type(IDC_FONT_NAME, "Tahoma");
            run.Type(IDC_FONT_SIZE, "40");
            run.Type(IDC_OFFSET_TENTHS, "-100");
            // Esc goes to a field so the modal loop handles it as a dialog key; WM_CLOSE goes to
            // the dialog itself.
            HWND target = way.target ? GetDlgItem(run.dialog(), way.target) : run.dialog();
            EXPECT_EQ(run.End(target, way.message, way.first, 0), 0);
        }
        EXPECT_TRUE(gStoreCalls.empty());
        // Each round's second opening is cancelled by its destructor at the end of the round.
        DialogRun again(table);
        ASSERT_NE(again.dialog(), nullptr);
        EXPECT_EQ(Describe(Shown(again)), Describe(before));
    }
}

TEST_F(SettingsDialogTest, WithoutSettingsTableOkKeepsTheValuesInMemoryOnly) {
    // The fake provider then offers no settings functions, so the plug-in has nowhere to store.
    gFakeOfferConfig = false;
    const InputPluginTable* table = Table();
    ASSERT_NE(table, nullptr);
    {
        DialogRun run(table);
        ASSERT_NE(run.dialog(), nullptr);
        run.Type(IDC_FONT_SIZE, "30");
        EXPECT_EQ(run.PressOk(), 1);
    }
    EXPECT_TRUE(gStoreCalls.empty());
    DialogRun again(table);
    ASSERT_NE(again.dialog(), nullptr);
    // The size typed before OK shows again without a reload, so it was kept in the plug-in's
    // memory.
    EXPECT_EQ(again.Text(IDC_FONT_SIZE), "30");
}

TEST_F(SettingsDialogTest, SecondRequestBringsTheOpenDialogForward) {
    const InputPluginTable* table = Table();
    ASSERT_NE(table, nullptr);
    DialogRun run(table);
    ASSERT_NE(run.dialog(), nullptr);
    // A visible top-level window of this process, for the foreground to be moved to.
    HWND other = CreateWindowA("STATIC", "other", WS_POPUP | WS_VISIBLE, 600, 10, 100, 50, NULL,
                               NULL, GetModuleHandleA(NULL), NULL);
    ASSERT_NE(other, nullptr);
    SetForegroundWindow(other);
    EXPECT_EQ(GetForegroundWindow(), other) << "the test could not move the foreground away";

    // The second request, made from inside the first dialog's modal loop, must give a nonzero
    // result.
    EXPECT_NE(run.AskAgain(), 0) << "SetForegroundWindow's result";
    std::vector<HWND> dialogs = SettingsDialogs();
    // Still one dialog, the same one: the second request opens no other.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0], run.dialog());
    EXPECT_EQ(GetForegroundWindow(), run.dialog());

    EXPECT_EQ(run.PressCancel(), 0);
    // Destroyed from the thread that created it, after the dialog has ended.
    DestroyWindow(other);
}

TEST_F(SettingsDialogTest, OpensWithItsCornerOffsetFromTheCursor) {
    struct Case {
        POINT cursor, corner;
    };
    // The second corner lies off the screen: the position is not kept inside it.
    const Case cases[] = {{{500, 300}, {340, 280}}, {{100, 10}, {-60, -10}}};
    const InputPluginTable* table = Table();
    ASSERT_NE(table, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << c.cursor.x << "," << c.cursor.y);
        ASSERT_TRUE(SetCursorPos(c.cursor.x, c.cursor.y));
        POINT now = {};
        GetCursorPos(&now);
        // A display that ignores the cursor move would make the corner check meaningless, so the
        // test stops there.
        ASSERT_TRUE(now.x == c.cursor.x && now.y == c.cursor.y)
            << "the display did not take the cursor position: " << now.x << "," << now.y;
        DialogRun run(table);
        ASSERT_NE(run.dialog(), nullptr);
        RECT rect = {};
        // GetWindowRect gives screen coordinates, which are compared with the corner directly.
        GetWindowRect(run.dialog(), &rect);
        EXPECT_EQ(rect.left, c.corner.x);
        EXPECT_EQ(rect.top, c.corner.y);
        EXPECT_EQ(run.PressCancel(), 0);
    }
}

// -- The template as the DLL holds it, and the window built from it.

struct TemplateControl {
    DWORD style, exStyle;
    short x, y, cx, cy;
    int id;
    WORD classOrdinal;  // 0 when the class is given by name
    std::string text;
};
// The fields of the dialog head as ParseTemplate reads them from the DLL's resource bytes.
struct DialogTemplate {
    DWORD style, exStyle;
    short x, y, cx, cy;
    bool hasMenu, hasClass;
    std::string caption, font;
    WORD pointSize, weight;
    BYTE italic, charset;
    std::vector<TemplateControl> controls;
};

// Reads a name-or-ordinal field; returns the ordinal (0 for a name or nothing) and the name.
static const WORD* ReadNameOrOrdinal(const WORD* p, WORD* ordinal, std::string* name) {
    *ordinal = 0;
    name->clear();
    // 0xFFFF marks an ordinal in the next word. Anything else is a zero-terminated UTF-16 name. A
    // lone 0 word gives ordinal 0 and an empty name, and the pointer moves one word on.
    if (*p == 0xFFFF) {
        *ordinal = p[1];
        return p + 2;
    }
    *name = Utf8((const wchar_t*)p);
    return p + wcslen((const wchar_t*)p) + 1;
}

static bool ParseTemplate(const BYTE* data, DialogTemplate* out) {
    const WORD* w = (const WORD*)data;
    // An extended template starts with version 1 and then 0xFFFF.
    if (w[0] != 1 || w[1] != 0xFFFF)
        return false;  // not an extended template
    const BYTE* p = data + 4 + 4;  // version, signature, help id
    memcpy(&out->exStyle, p, 4);
    memcpy(&out->style, p + 4, 4);
    WORD count;
    memcpy(&count, p + 8, 2);
    memcpy(&out->x, p + 10, 2);
    memcpy(&out->y, p + 12, 2);
    memcpy(&out->cx, p + 14, 2);
    memcpy(&out->cy, p + 16, 2);
    w = (const WORD*)(p + 18);
    WORD ordinal;
    std::string name;
    w = ReadNameOrOrdinal(w, &ordinal, &name);
    out->hasMenu = ordinal || !name.empty();
    w = ReadNameOrOrdinal(w, &ordinal, &name);
    out->hasClass = ordinal || !name.empty();
    out->caption = Utf8((const wchar_t*)w);
    w += wcslen((const wchar_t*)w) + 1;
    // The font block: point size in word 0, weight in word 1, italic in byte 4 and charset in byte
    // 5; three words in all, followed by the face name.
    out->pointSize = w[0];
    out->weight = w[1];
    out->italic = ((const BYTE*)w)[4];
    out->charset = ((const BYTE*)w)[5];
    w += 3;
    out->font = Utf8((const wchar_t*)w);
    w += wcslen((const wchar_t*)w) + 1;
    // Each item starts on a four-byte boundary. For example, an address ending in 6 gives 6 + 3 =
    // 9, rounded down to 8.
    for (WORD i = 0; i < count; i++) {
        p = (const BYTE*)(((uintptr_t)w + 3) & ~(uintptr_t)3);
        TemplateControl c;
        // Item layout: help id at 0, extended style at 4, style at 8, position and size at 12 to
        // 18, a 32-bit id at 20, class at 24, then the text.
        memcpy(&c.exStyle, p + 4, 4);
        memcpy(&c.style, p + 8, 4);
        memcpy(&c.x, p + 12, 2);
        memcpy(&c.y, p + 14, 2);
        memcpy(&c.cx, p + 16, 2);
        memcpy(&c.cy, p + 18, 2);
        DWORD id;
        memcpy(&id, p + 20, 4);
        c.id = (int)id;
        w = ReadNameOrOrdinal((const WORD*)(p + 24), &c.classOrdinal, &name);
        WORD textOrdinal;
        w = ReadNameOrOrdinal(w, &textOrdinal, &c.text);
        // A word gives the byte count of the creation data that follows; both are skipped. With a
        // count of 0, the next item's alignment starts just past that word.
        w = (const WORD*)((const BYTE*)(w + 1) + *w);  // creation data
        out->controls.push_back(c);
    }
    return true;
}

TEST_F(SettingsDialogTest, TemplateAndLiveControlsMatchTheirTable) {
    const DWORD base = WS_CHILD | WS_VISIBLE;
    const DWORD label = base | WS_GROUP | SS_LEFTNOWORDWRAP;
    const DWORD edit = base | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
    const DWORD check = base | WS_TABSTOP | BS_AUTOCHECKBOX;
    struct Row {
        int id;
        WORD classOrdinal;
        const char* liveClass;
        const char* text;
        short x, y, cx, cy;
        DWORD style;
    };
    // The rows follow the template's item order, which is also the live child order. The ordinals
    // 0x80, 0x81 and 0x82 are the predefined button, edit and static classes.
    const Row rows[] = {
        {-1, 0x82, "Static", "Lyrics service:", 8, 8, 55, 8, label},
        {201, 0x81, "Edit", "", 66, 7, 166, 12, edit},
        {202, 0x80, "Button", "Download lyrics online when missing", 8, 24, 150, 10, check},
        {203, 0x80, "Button", "Save downloaded lyrics as .lrc next to track", 8, 37, 180, 10, check},
        {-1, 0x82, "Static", "Active line colour (RRGGBB):", 8, 53, 85, 8, label},
        {204, 0x81, "Edit", "", 96, 51, 40, 12, edit | ES_UPPERCASE},
        {-1, 0x82, "Static", "Font name:", 144, 53, 35, 8, label},
        {205, 0x81, "Edit", "", 144, 61, 88, 12, edit},
        {-1, 0x82, "Static", "Font size:", 8, 69, 35, 8, label},
        {206, 0x81, "Edit", "", 46, 67, 30, 12, edit | ES_NUMBER},
        {-1, 0x82, "Static", "Time offset (0.1s):", 8, 84, 60, 8, label},
        {207, 0x81, "Edit", "", 72, 82, 30, 12, edit},
        {IDOK, 0x80, "Button", "OK", 78, 103, 50, 14, base | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDCANCEL, 0x80, "Button", "Cancel", 134, 103, 50, 14, base | WS_TABSTOP | BS_PUSHBUTTON},
    };
    const size_t rowCount = sizeof(rows) / sizeof(rows[0]);

    // Dialog 1000 in its US English version only; another language's copy is not looked at.
    HRSRC found = FindResourceExW(module, (LPCWSTR)RT_DIALOG, MAKEINTRESOURCEW(1000),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(found, nullptr) << "dialog 1000 in US English";
    DialogTemplate t;
    ASSERT_TRUE(ParseTemplate((const BYTE*)LockResource(LoadResource(module, found)), &t));
    // The exact style the template must hold.
    EXPECT_EQ(t.style, 0x80C800C0u);
    EXPECT_EQ(t.exStyle, 0u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 240);
    EXPECT_EQ(t.cy, 124);
    EXPECT_FALSE(t.hasMenu);
    EXPECT_FALSE(t.hasClass);
    EXPECT_EQ(t.caption, "FFmpeg lyrics");
    EXPECT_EQ(t.font, "MS Sans Serif");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.weight, 0);
    EXPECT_EQ(t.italic, 0);
    EXPECT_EQ(t.charset, 0);
    ASSERT_EQ(t.controls.size(), rowCount);
    for (size_t i = 0; i < rowCount; i++) {
        const Row& r = rows[i];
        const TemplateControl& c = t.controls[i];
        SCOPED_TRACE(testing::Message() << "template control " << i + 1 << " \"" << r.text << "\"");
        EXPECT_EQ(c.id, r.id);
        EXPECT_EQ(c.classOrdinal, r.classOrdinal);
        EXPECT_EQ(c.text, r.text);
        EXPECT_EQ(c.x, r.x);
        EXPECT_EQ(c.y, r.y);
        EXPECT_EQ(c.cx, r.cx);
        EXPECT_EQ(c.cy, r.cy);
        EXPECT_EQ(c.style, r.style) << std::hex << c.style << " " << r.style;
        EXPECT_EQ(c.exStyle, 0u);
    }

    // The window built from it, with the defaults filled in.
    const InputPluginTable* table = Table();
    ASSERT_NE(table, nullptr);
    DialogRun run(table);
    ASSERT_NE(run.dialog(), nullptr);
    HWND dialog = run.dialog();
    // The live window must keep every bit of the template style; the system may add others.
    EXPECT_EQ((DWORD)GetWindowLongA(dialog, GWL_STYLE) & 0x80C800C0u, 0x80C800C0u);
    // The owner is the host window passed to the slot.
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), run.host());
    // The client area must be exactly the template's 240 by 124 dialog units, converted with the
    // dialog's own font.
    RECT units = {0, 0, 240, 124}, client = {};
    MapDialogRect(dialog, &units);
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, units.right);
    EXPECT_EQ(client.bottom, units.bottom);

    size_t i = 0;
    // The children are walked in Z order, which for a dialog built from a template follows the
    // item order.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT), i++) {
        ASSERT_LT(i, rowCount) << "more controls than the table";
        const Row& r = rows[i];
        SCOPED_TRACE(testing::Message() << "live control " << i + 1 << " \"" << r.text << "\"");
        char cls[32] = "";
        GetClassNameA(child, cls, sizeof(cls));
        EXPECT_EQ(GetDlgCtrlID(child), r.id);
        EXPECT_STRCASEEQ(cls, r.liveClass);
        if (r.classOrdinal != 0x81) {  // the edit fields hold the settings by now
            wchar_t text[128] = L"";
            GetWindowTextW(child, text, 128);
            EXPECT_EQ(Utf8(text), r.text);
        }
        // The dialog manager scales the position and the size each on its own.
        RECT place = {r.x, r.y, r.cx, r.cy}, live = {};
        MapDialogRect(dialog, &place);
        GetWindowRect(child, &live);
        // Both corners are converted from screen coordinates to the dialog's client area, the
        // frame that the template positions use.
        MapWindowPoints(NULL, dialog, (POINT*)&live, 2);
        EXPECT_EQ(live.left, place.left);
        EXPECT_EQ(live.top, place.top);
        EXPECT_EQ(live.right - live.left, place.right);
        EXPECT_EQ(live.bottom - live.top, place.bottom);
    }
    // As many live controls as rows, no fewer.
    EXPECT_EQ(i, rowCount);

    // Tab order, from the field that has the focus when the dialog opens.
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof(gui);
    // Focus is kept per thread, so it is read from the host thread that owns the dialog.
    ASSERT_TRUE(GetGUIThreadInfo(run.threadId(), &gui));
    EXPECT_EQ(GetDlgCtrlID(gui.hwndFocus), IDC_SERVICE_URL);
    std::vector<int> tabOrder;
    HWND item = GetDlgItem(dialog, IDC_SERVICE_URL);
    // Ten steps from the address field: nine controls are tab stops and the labels are skipped, so
    // the tenth step is back at 201.
    for (int n = 0; n < 10; n++) {
        tabOrder.push_back(GetDlgCtrlID(item));
        item = GetNextDlgTabItem(dialog, item, FALSE);
    }
    EXPECT_EQ(tabOrder, (std::vector<int>{201, 202, 203, 204, 205, 206, 207, IDOK, IDCANCEL, 201}));
    EXPECT_EQ(run.PressCancel(), 0);
}
