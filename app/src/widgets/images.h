#pragma once

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>
#include <span>

namespace nuvora {

// The built-in images, by file name as the screens name them. Each is drawn by
// us (assets/images/<name>.svg) and rendered at build time to a PNG at twice
// its largest shown size; the resource path is ":/assets/images/<name>".
namespace image {
inline constexpr char announcement[] = "announcement.png";
inline constexpr char arrowDown[] = "arrow_down.png";
inline constexpr char arrowRight[] = "arrow_right.png";
inline constexpr char buyPackageLike[] = "buy_package_like.png";
inline constexpr char buyPackageSaveMoney[] = "buy_package_save_money.png";
inline constexpr char checkSelect[] = "check_select.png";
inline constexpr char checkSelected[] = "check_selected.png";
inline constexpr char commonAvatar[] = "common_avatar.png";
inline constexpr char commonBack[] = "common_back.png";
inline constexpr char commonBind[] = "common_bind.png";
inline constexpr char commonChangeBlue[] = "common_change_blue.png";
inline constexpr char commonChangeGray[] = "common_change_gray.png";
inline constexpr char commonClear[] = "common_clear.png";
inline constexpr char commonCode[] = "common_code.png";
inline constexpr char commonCollect[] = "common_collect.png";
inline constexpr char commonCollected[] = "common_collected.png";
inline constexpr char commonEmail[] = "common_email.png";
inline constexpr char commonGoldSmall[] = "common_gold_small.png";
inline constexpr char commonGuide[] = "common_guide.png";
inline constexpr char commonInviteCode[] = "common_invite_code.png";
inline constexpr char commonMoreMiddleBlue[] = "common_more_middle_blue.png";
inline constexpr char commonPassword[] = "common_password.png";
inline constexpr char commonPhone[] = "common_phone.png";
inline constexpr char commonQuestion[] = "common_question.png";
inline constexpr char commonSearchIcon[] = "common_search_icon.png";
inline constexpr char commonSpeedTest[] = "common_speed_test.png";
inline constexpr char dataRunningOut[] = "data_running_out.png";
inline constexpr char emergencyDialogClose[] = "emergency_dialog_close.png";
inline constexpr char emergencyDialogMinus[] = "emergency_dialog_minus.png";
inline constexpr char emergencyDialogPlus[] = "emergency_dialog_plus.png";
inline constexpr char homeCharge[] = "home_charge.png";
inline constexpr char homeProxyButtonBgBlue[] = "home_proxy_button_bg_blue.png";
inline constexpr char homeProxyButtonBgGray[] = "home_proxy_button_bg_gray.png";
inline constexpr char homeSwitchOff[] = "home_switch_off.png";
inline constexpr char homeSwitchOn[] = "home_switch_on.png";
inline constexpr char homeUserLogin[] = "home_user_login.png";
inline constexpr char homeUserUnLogin[] = "home_user_un_login.png";
inline constexpr char homeUserVipLogin[] = "home_user_vip_login.png";
inline constexpr char icHomeLlSmall[] = "ic_home_ll_small.png";
inline constexpr char icHomeTimeSmall[] = "ic_home_time_small.png";
inline constexpr char icInfoEdit[] = "ic_info_edit.png";
inline constexpr char icInfoSave[] = "ic_info_save.png";
inline constexpr char icLeft1[] = "ic_left_1.png";
inline constexpr char icLeft2[] = "ic_left_2.png";
inline constexpr char icLeft3[] = "ic_left_3.png";
inline constexpr char icLeft4[] = "ic_left_4.png";
inline constexpr char icLeft5[] = "ic_left_5.png";
inline constexpr char icLeft6[] = "ic_left_6.png";
inline constexpr char icLeft7[] = "ic_left_7.png";
inline constexpr char icLeft8[] = "ic_left_8.png";
inline constexpr char icNormalText[] = "ic_normal_text.png";
inline constexpr char icNotice[] = "ic_notice.png";
inline constexpr char icUserNormalTag[] = "ic_user_normal_tag.png";
inline constexpr char icUserVipTag[] = "ic_user_vip_tag.png";
inline constexpr char icVipC[] = "ic_vip_c.png";
inline constexpr char icVipCardBg[] = "ic_vip_card_bg.png";
inline constexpr char icVipSmall[] = "ic_vip_small.png";
inline constexpr char icVipTag[] = "ic_vip_tag.png";
inline constexpr char icVipText[] = "ic_vip_text.png";
inline constexpr char icon[] = "icon.png";
inline constexpr char iconFrame[] = "icon_frame.png";
inline constexpr char iconSuccess[] = "icon_success.png";
inline constexpr char logoIcon[] = "logo_icon.png";
inline constexpr char navigationDrawer[] = "navigation_drawer.png";
inline constexpr char navigationShare[] = "navigation_share.png";
inline constexpr char startButtonBg[] = "start_button_bg.png";
inline constexpr char startButtonOnBg[] = "start_button_on_bg.png";
inline constexpr char tkArrowBack[] = "tk_arrow_back.png";
inline constexpr char tkChipDelete[] = "tk_chip_delete.png";
inline constexpr char tkClose[] = "tk_close.png";
inline constexpr char tkError[] = "tk_error.png";
inline constexpr char tkMaximize[] = "tk_maximize.png";
inline constexpr char tkMinimize[] = "tk_minimize.png";
inline constexpr char tkPin[] = "tk_pin.png";
inline constexpr char tkPinOutline[] = "tk_pin_outline.png";
inline constexpr char tkRestore[] = "tk_restore.png";
inline constexpr char tkSearch[] = "tk_search.png";
inline constexpr char vipAvatar[] = "vip_avatar.png";
inline constexpr char iconIco[] = "icon.ico";
} // namespace image

// Every built-in image name, the one table.
std::span<const char* const> imageNames();

// ":/assets/images/" followed by the name.
QString imageResourcePath(const QString& name);

// The image of that name. A name that is not built in gives a visible
// placeholder (a magenta frame with a cross) and one log line per name.
class LocalImages final {
public:
    using LogSink = std::function<void(const QString&)>;

    // `log` gets the missing-image lines; empty: the file logger's warning.
    explicit LocalImages(LogSink log = {});

    QImage image(const QString& name);
    // Scaled to `size` logical pixels (aspect kept inside), for `devicePixelRatio`.
    QPixmap pixmap(const QString& name, QSize size, qreal devicePixelRatio = 1.0);
    // Every size the file holds (icon.ico has 16 to 256 px).
    QIcon icon(const QString& name);
    bool contains(const QString& name) const;

    static QImage placeholder(QSize size = QSize(48, 48));

private:
    LogSink _log;
    QHash<QString, QImage> _cache;
};

// The process-wide images (UI thread).
LocalImages& localImages();

} // namespace nuvora
