#pragma once

// The public identity of the control: what a COM type library would carry.
// The program binds to these values, so they never change.

#include <QString>
#include <QtGlobal>

namespace DavaDuvezi {

inline constexpr char kTypeLibName[] = "DavaDuvezi";
inline constexpr char kTypeLibId[] = "{4C2EF8AF-98EA-4DFA-AEE6-FDBF643BDF0D}";
inline constexpr int kTypeLibVersionMajor = 2;
inline constexpr int kTypeLibVersionMinor = 0;
inline constexpr quint32 kTypeLibLocale = 0x409;

inline constexpr char kProgId[] = "DavaDuvezi.Http";
inline constexpr char kClassId[] = "{CCDAA3E3-41DC-4D01-A7FB-F64135D92E94}";
inline constexpr char kInterfaceId[] = "{074F8441-E540-4884-A24B-51752EC89AB2}";      // _Http
inline constexpr char kEventInterfaceId[] = "{EECEFB2C-DC28-4BE6-8AE2-7BA2DD50163B}"; // __Http
inline constexpr char kActionEnumId[] = "{A57A3AC2-5843-4E83-8457-D4A561A91F96}";
inline constexpr char kHTMLCookieId[] = "{3651B84E-4406-408B-8E46-DFFBB475B0A2}";

// Set-client-site-first, invisible at run time, activate when visible,
// inside-out, cannot link inside, recompose on resize.
inline constexpr quint32 kMiscStatus = 0x20591;

// The values raised with the Action event.
enum Action : qint32 {
    ACTION_CONNECTED = 0,
    ACTION_REQUEST_SENT = 1,
    ACTION_FILE_TRANSFER_BEGIN = 2,
    ACTION_HEADERS_RECEIVED = 3,
    ACTION_FILE_TRANSFER_COMPLETE = 4,
    ACTION_DISCONNECTED = 5,
    ACTION_REDIRECT = 6,
    ACTION_USER_CANCEL = 7,
};

// One stored cookie. The domain is always lower-case.
struct HTMLCookie {
    QString CookieName;
    QString CookieValue;
    QString CookieDomain;

    friend bool operator==(const HTMLCookie&, const HTMLCookie&) = default;
};

// Dispatch ids of _Http, for late binding. Property get and put share an id.
enum DispId : qint32 {
    DISPID_VIEWTRACE = 1610809389,
    DISPID_CLEARCOOKIES = 1610809390,
    DISPID_OPENURL = 1610809393,
    DISPID_SETUSERAGENT = 1610809394,
    DISPID_CANCEL = 1610809400,
    DISPID_USEPROXY = 1745027112,
    DISPID_DATAHEADER = 1745027111,
    DISPID_TOTALDATA = 1745027110,
    DISPID_HTMLDATA = 1745027109,
    DISPID_PROXYHOST = 1745027108,
    DISPID_PROXYPORT = 1745027107,
    DISPID_TIMEOUT = 1745027106,
    DISPID_INTERNETCONNECTED = 1610809414,
    DISPID_UNKNOWN = -1,
};

// Dispatch ids of the event interface __Http.
enum EventDispId : qint32 {
    EVENT_FILELOADED = 1,
    EVENT_PROGRESS = 2,
    EVENT_ACTION = 3,
    EVENT_ERROR = 4,
    EVENT_LOGADDITION = 5,
    EVENT_GOTCOOKIE = 6,
};

// The design-time face. At run time the control is invisible; a container
// that shows it at design time draws this label, and the control always
// keeps the label's size.
struct ControlFace {
    static constexpr char kCaption[] = "http://";
    static constexpr char kFontName[] = "MS Sans Serif";
    static constexpr int kFontPointSize = 12;
    static constexpr int kLeftTwips = 0;
    static constexpr int kTopTwips = 30;
    static constexpr int kWidthTwips = 765;
    static constexpr int kHeightTwips = 315;
    static constexpr quint32 kControlBackColor = 0x00FFFFFF;
    static constexpr quint32 kLabelBackColor = 0x80000005; // system colour: window background
    static constexpr quint32 kLabelForeColor = 0x80000008; // system colour: window text
    static constexpr bool kFixedSingleBorder = true;
};

} // namespace DavaDuvezi
