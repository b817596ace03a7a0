// The risky-command rules, in their fixed order: the first rule whose pattern matches a command
// decides which description the user sees. Patterns are PCRE2 syntax, compiled with UTF and
// Unicode properties; each is kept byte for byte as reviewed, so edit one only together with the
// tests that pin its behaviour. Raw strings keep backslashes literal.
#include "risk/risk.hpp"

namespace tolvane::risk {
namespace {

// clang-format off
constexpr RiskRule kRules[] = {
    /*  1 */ {R"rx((?i)(^|[;&|`(\s])(sudo|doas)\s)rx",
               R"rx(要用管理员权限(sudo))rx"},
    /*  2 */ {R"rx((?i)(^|[;&|`(\s])su(\s+-|\s+root|\s*$))rx",
               R"rx(切换到其它用户(su))rx"},
    /*  3 */ {R"rx((?i)\brm\s+(-[a-z]*\s+)*-[a-z]*[rf][a-z]*\s+(-[a-z]*\s+)*("?(/|~|\$home|\*|\.\.?)"?/?\*?(\s|$|;)))rx",
               R"rx(大范围删除(rm -rf 根目录 / 主目录 / 通配))rx"},
    /*  4 */ {R"rx((?i)\brm\s+(-[a-z]*\s+)*-[a-z]*r[a-z]*\s.*(/users/|/home/|c:\\users))rx",
               R"rx(递归删除用户目录下的内容)rx"},
    /*  5 */ {R"rx((?i)\b(mkfs(\.[a-z0-9]+)?|fdisk|parted|diskpart|format-volume|clear-disk|initialize-disk)\b)rx",
               R"rx(格式化 / 改动磁盘分区)rx"},
    /*  6 */ {R"rx((?i)\bdiskutil\s+(erase|zero|partition|reformat|secureerase))rx",
               R"rx(抹掉磁盘(diskutil))rx"},
    /*  7 */ {R"rx((?i)\bformat\s+[a-z]:)rx",
               R"rx(格式化磁盘)rx"},
    /*  8 */ {R"rx((?i)\bdd\b[^;|&]*\bof=/dev/)rx",
               R"rx(直接写磁盘设备(dd))rx"},
    /*  9 */ {R"rx((?i)>\s*/dev/(sd|disk|nvme|hd))rx",
               R"rx(直接写磁盘设备)rx"},
    /* 10 */ {R"rx((?i)(^|[;&|\s])(shutdown|reboot|halt|poweroff)\b|\b(stop|restart)-computer\b)rx",
               R"rx(关机 / 重启)rx"},
    /* 11 */ {R"rx((?i)\b(curl|wget|fetch)\b[^|;]*\|\s*(sudo\s+)?(ba|z|da|k|fi)?sh\b)rx",
               R"rx(下载脚本直接执行(curl | sh))rx"},
    /* 12 */ {R"rx((?i)\b(iwr|irm|invoke-webrequest|invoke-restmethod)\b[^|;]*\|\s*(iex|invoke-expression)\b)rx",
               R"rx(下载脚本直接执行(iwr | iex))rx"},
    /* 13 */ {R"rx((?i)\bchmod\s+(-[a-z]+\s+)*[0-7]*777\s+(/|~)(\s|$))rx",
               R"rx(把系统目录改成所有人可写)rx"},
    /* 14 */ {R"rx((?i)\bchown\s+-r\b[^;|&]*\s(/|~)(\s|$))rx",
               R"rx(批量改系统目录的所有者)rx"},
    /* 15 */ {R"rx((?i)\bremove-item\b[^;|]*-recurse[^;|]*(\b[a-z]:\\?(\s|$|\x22|')|~|\$env:userprofile|\$home))rx",
               R"rx(递归删除整个磁盘 / 主目录(Remove-Item -Recurse))rx"},
    /* 16 */ {R"rx((?i)(^|[;&|\s])(rd|rmdir|del|erase)\s+(/[a-z]\s+)*/s\b)rx",
               R"rx(递归删除(del /s、rd /s))rx"},
    /* 17 */ {R"rx((?i)\breg(\.exe)?\s+(delete|add|import)\b|\b(remove|set|new)-itemproperty\b[^;|]*hk(lm|cu))rx",
               R"rx(改注册表)rx"},
    /* 18 */ {R"rx((?i)\b(bcdedit|vssadmin\s+delete|wbadmin\s+delete|cipher\s+/w)\b)rx",
               R"rx(改启动配置 / 删除系统备份)rx"},
    /* 19 */ {R"rx((?i)\bgit\s+push\b[^;|&]*(\s--force\b|\s-f\b|\s--force-with-lease\b))rx",
               R"rx(强制推送(git push --force))rx"},
    /* 20 */ {R"rx(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)rx",
               R"rx(fork 炸弹)rx"},
    /* 21 */ {R"rx((?i)\bsecurity\s+(dump-keychain|find-(generic|internet)-password|delete-keychain)\b)rx",
               R"rx(读取 / 删除钥匙串里的密码)rx"},
    /* 22 */ {R"rx((?i)\b(csrutil|spctl\s+--master-disable|nvram)\b)rx",
               R"rx(关闭系统保护)rx"},
    /* 23 */ {R"rx((?i)\bcrontab\s+-r\b)rx",
               R"rx(清空定时任务)rx"},
    /* 24 */ {R"rx((?i)\bset-executionpolicy\b[^;|]*\b(unrestricted|bypass)\b[^;|]*-scope\s+(localmachine|currentuser))rx",
               R"rx(永久放开 PowerShell 脚本限制)rx"},
    /* 25 */ {R"rx((?i)\|\s*(sudo\s+)?(ba|z|da|k|fi|c|tc)?sh\b\s*(-s\b|-\s|$|;|&|\|))rx",
               R"rx(把一段内容直接交给 shell 执行(… | sh))rx"},
    /* 26 */ {R"rx((?i)\|\s*(python3?|perl|ruby|node|php)\s*(-\s*)?($|;|&|\|))rx",
               R"rx(把一段内容直接交给解释器执行(… | python))rx"},
    /* 27 */ {R"rx((?i)(^|[;&|`(\s])eval\s)rx",
               R"rx(用 eval 执行拼出来的命令)rx"},
    /* 28 */ {R"rx((?i)\b(ba|z)?sh\s+-c\s+[\x22']?\$)rx",
               R"rx(用 sh -c 执行变量里的命令)rx"},
    /* 29 */ {R"rx((?i)\$\([^)]*base64\s+(-d|-D|--decode))rx",
               R"rx(解码一段藏起来的命令再执行)rx"},
    /* 30 */ {R"rx((?i)(^|[;&|\s])(source|\.)\s+<\()rx",
               R"rx(下载 / 生成脚本直接执行(source <(…)))rx"},
    /* 31 */ {R"rx((?i)\s-(e|en|enc|encodedcommand)\s+[a-z0-9+/=]{16,})rx",
               R"rx(执行编码过的 PowerShell 命令)rx"},
    /* 32 */ {R"rx((?i)\b(iex|invoke-expression)\b)rx",
               R"rx(用 Invoke-Expression 执行拼出来的命令)rx"},
    /* 33 */ {R"rx((?i)launch(agents|daemons)|\blaunchctl\s+(load|bootstrap|enable)\b)rx",
               R"rx(改开机自启动项(LaunchAgents))rx"},
    /* 34 */ {R"rx((?i)>>?\s*[\x22']?(~|\$home|/users/[^/\s]+|/home/[^/\s]+)/\.(bash_profile|bashrc|zshrc|zprofile|zshenv|profile|bash_login)\b)rx",
               R"rx(改 shell 的启动脚本(每次开终端都会执行))rx"},
    /* 35 */ {R"rx((?i)\bschtasks(\.exe)?\s+/create\b|\\start menu\\programs\\startup|\\currentversion\\run\b)rx",
               R"rx(改开机自启动项 / 计划任务)rx"},
    /* 36 */ {R"rx((?i)\bchmod\s+[^;|&]*([ugo]*\+[rwx]*s|\b[2467][0-7]{3})\b)rx",
               R"rx(设置 setuid / setgid(提权))rx"},
    /* 37 */ {R"rx((?i)\bfind\s+(/|~|\$home)(\s|/\s)[^;|&]*-delete\b)rx",
               R"rx(大范围查找并删除(find / -delete))rx"},
};
// clang-format on

static_assert(std::size(kRules) == kRiskRuleCount);

}  // namespace

std::span<const RiskRule> risk_rules() { return kRules; }

}  // namespace tolvane::risk
