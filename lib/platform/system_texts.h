#pragma once
// The user-facing texts that name the system the program runs on: macOS's words there, and on
// Linux words a Linux user recognises, saying what to do where there is something to do.

#include <string_view>

namespace mivra::platform {

#if defined(__APPLE__)
// Begins the error of a network service list that could not be read; the tool's message follows.
inline constexpr std::string_view kServiceListFailure = "无法读取 macOS 网络服务列表：";
inline constexpr std::string_view kNoNetworkService =
    "未检测到可用的 macOS 网络服务（如 Wi-Fi 或以太网）。";
inline constexpr std::string_view kSystemProxyNotSet = "无法在当前 macOS 网络接口上启用系统代理。";
// Begins the error of a user id that could not be read; the tool's message follows.
inline constexpr std::string_view kUserIdFailure = "无法获取当前 macOS 用户 UID：";
inline constexpr std::string_view kTunControlChannelFailure = "无法建立 macOS TUN 控制通道。";
inline constexpr std::string_view kHomeDirFailure = "无法定位当前 macOS 用户目录。";
#else
inline constexpr std::string_view kServiceListFailure = "无法读取桌面代理设置：";
inline constexpr std::string_view kNoNetworkService =
    "桌面没有 GNOME 代理设置，无法使用系统代理模式。请切换到 TUN 模式。";
inline constexpr std::string_view kSystemProxyNotSet =
    "无法在桌面代理设置中启用系统代理。请切换到 TUN 模式。";
inline constexpr std::string_view kUserIdFailure = "无法获取当前用户 UID：";
inline constexpr std::string_view kTunControlChannelFailure =
    "无法建立 TUN 控制通道，请重新启动 MIVRA 后再试。";
inline constexpr std::string_view kHomeDirFailure =
    "无法定位当前用户的主目录，请设置 HOME 后重新启动 MIVRA。";
// The desktop's proxy mode or one of the proxies the program sets is locked by the administrator.
inline constexpr std::string_view kDesktopProxyLocked =
    "桌面代理设置已被管理员锁定，无法使用系统代理模式。请切换到 TUN 模式，或请管理员解锁代理设置。";
#endif

}  // namespace mivra::platform
