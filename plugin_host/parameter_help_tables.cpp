// Texts of the tooltips. Camera keys are the English captions of the
// camera-settings page and must stay exactly as they are.
#include "parameter_help.h"

// The rows are text, kept one sentence to a line for translators.
// clang-format off

const std::array<ParameterHelpRow, 70> kCameraHelp = {{
    {"Name",
     "Display name of the camera. It also names the camera's configuration file and its default output folder, so "
     "use a short, unique name that is valid in a file name.",
     "相机的显示名称，同时用于命名相机配置文件和默认输出文件夹。请使用简短、唯一且可用作文件名的名称。"},
    {"Type",
     "Camera plugin that delivers the frames, for example V4L2 for local capture devices or LIBAV for network "
     "streams and video files. Changing the type resets the device and the capture mode.",
     "提供画面的相机插件类型，例如本地采集设备使用 V4L2，网络流和视频文件使用 LIBAV。更改类型会重置设备和采集模式。"},
    {"Camera Options",
     "Backend-specific camera options. Their valid values and effects are defined by the selected camera plugin; "
     "hover each plugin option for its key, default value, range, and available description.",
     "相机后端专用选项，有效值和实际作用由所选相机插件定义。可继续悬停各插件参数，查看参数键、默认值、范围和可用说明。"},
    {"Device",
     "Device node or stream source opened by the camera plugin, such as /dev/video0, an RTSP URL or a video file "
     "path. It is also recorded as the source name in detector diagnostics.",
     "相机插件打开的设备节点或视频源，例如 /dev/video0、RTSP 地址或视频文件路径。它也会作为检测诊断中的来源名称。"},
    {"Format",
     "Pixel or stream format requested from the device, such as MJPG or YUYV. Compressed formats allow higher "
     "resolutions and frame rates over USB but cost CPU time to decode; leave it empty to let the plugin choose.",
     "向设备请求的像素或视频流格式，例如 MJPG 或 YUYV。压缩格式可在 USB 上实现更高的分辨率和帧率，但解码会占用 "
     "CPU；留空则由插件自行选择。"},
    {"Resolution",
     "Capture mode offered by the device: width, height and frame rate together. Higher resolutions reveal fainter "
     "and shorter meteors but raise CPU load, memory use and the size of saved clips.",
     "设备提供的采集模式，包括宽度、高度和帧率。更高的分辨率能发现更暗、更短的流星，但会增加 CPU 负载、内存占用和"
     "保存视频的大小。"},
    {"Width",
     "Requested frame width in pixels, passed to the camera plugin; 0 leaves the size to the plugin and the source. "
     "The plugin may pick the nearest mode the source supports.",
     "请求的画面宽度，单位为像素，会传给相机插件；0 表示由插件和视频源决定尺寸。插件可能选择视频源支持的最接近模式。"},
    {"Height",
     "Requested frame height in pixels, passed to the camera plugin; 0 leaves the size to the plugin and the "
     "source. Together with the width it sets the detection workload and the size of saved images.",
     "请求的画面高度，单位为像素，会传给相机插件；0 表示由插件和视频源决定尺寸。它与宽度共同决定检测计算量和保存图像的"
     "尺寸。"},
    {"Auto Exposure",
     "Lets the camera driver control the exposure. Convenient at dusk and dawn, but at night automatic exposure can "
     "lengthen frames and blur fast meteors; turn it off to use the fixed exposure below.",
     "由相机驱动自动控制曝光。在黄昏和黎明时较方便，但夜间自动曝光可能拉长单帧曝光并使快速流星模糊；关闭后使用下方"
     "的固定曝光。"},
    {"Exposure (ms)",
     "Manual exposure time in milliseconds, used while automatic exposure is off. Longer exposures gather more "
     "light from faint meteors but smear fast ones; beyond the frame interval (40 ms at 25 fps) many cameras lower "
     "their frame rate.",
     "关闭自动曝光时使用的手动曝光时间，单位为毫秒。曝光越长越能收集暗弱流星的光，但快速流星会拖影；超过帧间隔（25 fps "
     "时为 40 毫秒）后，许多相机会降低帧率。"},
    {"Auto Gain",
     "Lets the camera driver control the gain. It follows changing light, but at night it may raise noise and "
     "change the sensitivity from frame to frame; turn it off to use the fixed gain below.",
     "由相机驱动自动控制增益。它能跟随光线变化，但夜间可能放大噪声，并使灵敏度逐帧变化；关闭后使用下方的固定增益。"},
    {"Gain",
     "Manual sensor gain in the driver's own unit, used while automatic gain is off. Higher gain shows fainter "
     "meteors but amplifies noise and false detections; lower gain gives cleaner frames with less sensitivity.",
     "关闭自动增益时使用的手动传感器增益，单位由驱动决定。增益越高越能看到暗弱流星，但会放大噪声和误检；增益越低画面"
     "越干净，灵敏度也越低。"},
    {"Detector",
     "Detector used for this camera. The built-in choice runs the integrated motion detector with the settings on "
     "this page; a detector plugin replaces it and receives these settings together with its own options.",
     "此相机使用的检测器。内置选项运行集成的运动检测器并使用本页参数；检测器插件会替代它，并同时接收这些参数和插件自身"
     "的选项。"},
    {"Detector Options",
     "Options owned by the selected detector plugin. They are applied in addition to the common detection settings "
     "on this page. Hover each option to see its plugin key, default, range, and detailed description when "
     "available.",
     "所选检测器插件自己的参数，会与本页通用检测设置共同生效。可悬停每个选项查看插件参数键、默认值、范围以及可用的详细"
     "说明。"},
    {"Video Exporter",
     "Plugin that encodes the video clip saved with each event. The automatic choice takes an available exporter; "
     "pick one explicitly when several are installed and a particular container or encoder is needed.",
     "为每个事件编码并保存视频片段的插件。自动选项会选用可用的导出器；安装了多个导出器且需要特定封装格式或编码器时，"
     "请明确选择。"},
    {"Video Exporter Options",
     "Options owned by the selected video exporter plugin, such as encoder, quality or container settings. Hover "
     "each option to see its plugin key, default, range, and description when available.",
     "所选视频导出插件自己的参数，例如编码器、画质或封装设置。可悬停每个选项查看插件参数键、默认值、范围以及可用说明。"},
    {"Mask",
     "Grey PNG image that limits detection to a region of interest: non-zero pixels are searched, black pixels are "
     "ignored. Masking trees, roofs, lamps and text overlays cuts false detections; leave it empty to search the "
     "whole frame.",
     "限定检测区域的灰度 PNG 图像：非零像素参与检测，黑色像素被忽略。遮住树木、屋顶、灯光和叠加文字可减少误检；留空"
     "则检测整个画面。"},
    {"Automatic Recalibration",
     "Re-fits this camera's pointing night by night from the stars visible in detected events. It keeps the "
     "calibration accurate when the camera drifts, at the cost of background processing, and needs an active "
     "calibration and a solver plugin.",
     "利用检测事件中可见的恒星逐夜重新拟合此相机的指向。相机发生漂移时可保持标定准确，但会占用后台处理资源，并且需要"
     "有效标定和求解器插件。"},
    {"FOV (deg)",
     "Initial horizontal (H) and vertical (V) field of view in degrees, 0 to 360, used to seed star matching when "
     "calibrating. A value close to the lens's real field speeds up matching; a wrong one can make it fail.",
     "初始的水平（H）和垂直（V）视场角，单位为度，范围 0–360，用于标定时的星点匹配起点。接近镜头实际视场的值能加快"
     "匹配；错误的值可能导致匹配失败。"},
    {"Azimuth",
     "Initial pointing azimuth of the camera in degrees, 0 to 360 (north 0, east 90), used to seed calibration. "
     "An estimate within a few degrees is enough; a value far off makes star matching slow or unsuccessful.",
     "相机初始指向的方位角，单位为度，范围 0–360（北为 0，东为 90），用作标定起点。误差在几度以内即可；偏差过大会使"
     "星点匹配变慢或失败。"},
    {"Elevation",
     "Initial pointing elevation above the horizon in degrees, -90 to 90 (90 is the zenith), used to seed "
     "calibration. An estimate within a few degrees helps star matching converge.",
     "相机初始指向的仰角，单位为度，范围 -90–90（90 为天顶），用作标定起点。误差在几度以内的估计有助于星点匹配收敛。"},
    {"Color",
     "Keeps colour frames for previews and for the images and clips saved with events; detection always works on "
     "grey. Turning it on uses more memory and more disk space per event.",
     "为预览以及事件保存的图像和视频保留彩色画面；检测始终使用灰度图像。开启后每个事件会占用更多内存和磁盘空间。"},
    {"MaxDetSize",
     "Largest width or height, in detector pixels, that a new moving region may have; 0 or a negative value "
     "disables the limit. Lower values reject large blobs such as clouds, lights and insects near the lens, but can "
     "drop long bright meteors.",
     "新运动区域允许的最大宽度或高度，单位为检测像素；0 或负值表示不限制。调低可排除云、灯光和镜头附近昆虫等大块区域，"
     "但可能丢失又长又亮的流星。"},
    {"brightThreshold",
     "Minimum frame-difference level, 0 to 255, for a pixel to count as bright motion. Lower values detect fainter "
     "meteors but let more sensor noise and twinkling through; higher values suppress noise and miss faint trails.",
     "像素被视为明亮运动所需的最小帧差值，范围 0–255。调低可检测更暗的流星，但会放入更多传感器噪声和闪烁；调高可抑制"
     "噪声，但会漏掉暗弱轨迹。"},
    {"regionWidthThresh",
     "Moving regions whose width and height are both at most this many pixels are dropped. Raising it removes "
     "single-pixel noise and hot pixels but can discard faint, short meteors; lowering it keeps tiny regions and "
     "more noise.",
     "宽度和高度都不超过此像素数的运动区域会被丢弃。调高可去除单像素噪声和热像素，但可能丢掉暗弱的短流星；调低会保留"
     "微小区域，也带来更多噪声。"},
    {"ObjectsLimit",
     "Largest number of objects tracked at the same time, at least 1. Higher values keep tracking in busy scenes "
     "such as rain, insects or moving clouds at more CPU cost; lower values cap the load but may lose a meteor while "
     "the scene is crowded.",
     "同时跟踪的最大目标数，至少为 1。调高可在雨、昆虫或移动云层等繁忙场景中继续跟踪，但会增加 CPU 开销；调低可限制"
     "负载，但场景拥挤时可能丢失流星。"},
    {"motionChainLimit",
     "Maximum retained length of the cross-segment motion chain. 0 disables the explicit limit; positive values "
     "are clamped to 32–1024. Larger values preserve longer aircraft-like histories and use more memory, while "
     "smaller values forget old motion sooner.",
     "跨片段运动链保留的最大长度。0 表示不使用显式上限；正值会限制在 32–1024。调大可保留更长的飞机类历史并增加内存"
     "占用，调小则更快遗忘旧运动。"},
    {"motionChainHeadingTol",
     "Largest cumulative change of heading, in degrees up to 180, allowed along a motion chain. A negative value "
     "reuses persistenceAngleTol and 0 disables the test; smaller values demand straighter paths and reject turning "
     "insects or birds, larger values accept curvier chains.",
     "运动链允许的最大累计航向变化，单位为度，最大 180。负值表示沿用 persistenceAngleTol，0 表示关闭此检查；调小要求"
     "路径更直并排除转向的昆虫或鸟类，调大则接受更弯曲的运动链。"},
    {"speedLimit",
     "Minimum event speed in detector pixels per second; a negative value disables the test. Raising it rejects "
     "slow movers such as aircraft, satellites and clouds but may miss slow meteors near the radiant; lowering it "
     "keeps them and admits more slow false events.",
     "事件的最低速度，单位为检测像素每秒；负值表示关闭此检查。调高可排除飞机、卫星和云等慢速目标，但可能漏掉辐射点附近"
     "的慢速流星；调低会保留它们，也会放入更多慢速误报。"},
    {"minLength",
     "Minimum displacement of a trajectory in detector pixels. Larger values reject twinkling stars and short noise "
     "tracks but also drop short or distant meteors; smaller values keep short meteors with more false detections.",
     "轨迹的最小位移，单位为检测像素。调大可排除闪烁的恒星和短噪声轨迹，但也会丢掉短小或遥远的流星；调小可保留短流星，"
     "但误检更多。"},
    {"timeLimit",
     "Maximum event duration in seconds; 0 or less disables it, and a positive value also sets how long a pending "
     "candidate is held (clamped to 1–60 s). Lower values reject aircraft and satellites sooner; higher values allow "
     "long fireballs but keep more frames in memory.",
     "事件的最长持续时间，单位为秒；0 或负值表示关闭。正值同时决定待定候选的保留时间（限制在 1–60 秒）。调低可更早排除"
     "飞机和卫星；调高可容纳长时间的火流星，但内存中会保留更多帧。"},
    {"linkAngleThresh",
     "Largest difference of direction, in degrees, when linking segments of one track; 0 or less disables the test. "
     "Smaller values keep tracks straight and avoid joining unrelated objects; larger values reconnect fragmented "
     "meteors but may merge crossing objects.",
     "连接同一轨迹各片段时允许的最大方向差，单位为度；0 或负值表示关闭此检查。调小可保持轨迹笔直并避免连接无关目标；"
     "调大可重新连接断续的流星，但可能合并交叉的目标。"},
    {"SingleThd",
     "Legacy single-thread preference, kept for compatibility with older configurations. Capture and detection do "
     "not consult it, so changing it has no effect on processing.",
     "旧版的单线程偏好设置，仅为兼容旧配置而保留。采集和检测都不读取它，因此修改它不会影响处理。"},
    {"Denoise",
     "Pre-filter level passed to detector plugins: 0 off, 1 light blur, 2 stronger median-style filter. Stronger "
     "filtering suppresses sensor noise but softens faint, thin trails; the built-in detector always works on the "
     "unfiltered frame.",
     "传给检测器插件的预滤波级别：0 关闭，1 轻度模糊，2 较强的中值类滤波。滤波越强越能抑制传感器噪声，但会使暗弱细长"
     "的轨迹变得模糊；内置检测器始终使用未滤波的画面。"},
    {"accumFrames",
     "Number of frame differences combined by a sliding maximum; 1 disables accumulation. Higher values join faint, "
     "fragmented trails across frames but also accumulate noise and lengthen moving blobs; lower values keep each "
     "frame on its own.",
     "以滑动最大值合并的帧差数量；1 表示不累积。调高可把跨帧的暗弱、断续轨迹连起来，但也会累积噪声并拉长运动区域；"
     "调低则让每帧独立处理。"},
    {"adaptiveThreshK",
     "Coefficient of the adaptive threshold: each image block uses its mean difference plus this many standard "
     "deviations, never below brightThreshold; 0 disables it. Higher values keep detection steady on noisy or "
     "moonlit nights but lower the sensitivity.",
     "自适应阈值系数：每个图像块使用其帧差均值加上该倍数的标准差作为阈值，且不低于 brightThreshold；0 表示关闭。调高可"
     "在噪声大或有月光的夜晚保持检测稳定，但会降低灵敏度。"},
    {"maxDeviationRatio",
     "Largest deviation from a straight line, divided by the track length, that a meteor track may show; 0 "
     "disables the test. Lower values insist on straight paths and reject insects and birds; higher values tolerate "
     "wobbly or fragmented tracks.",
     "流星轨迹允许的最大直线偏离量与轨迹长度之比；0 表示关闭此检查。调低要求路径笔直，可排除昆虫和鸟类；调高可容忍"
     "抖动或断续的轨迹。"},
    {"accumBeforeBinarize",
     "Accumulates the grey difference images before thresholding instead of the binary masks after it. Grey "
     "accumulation strengthens faint, repeated signals and helps dim meteors; accumulating after thresholding builds "
     "up less noise.",
     "在阈值化之前累积灰度帧差图，而不是在阈值化之后累积二值掩膜。灰度累积能增强暗弱的重复信号，有助于检测暗流星；"
     "阈值化后累积则较少积累噪声。"},
    {"daytimeDetect",
     "Keeps detecting in daylight instead of suppressing detection between sunrise and sunset computed for the "
     "station. Useful for tests and bright fireballs, but daytime clouds, birds and aircraft cause many false events.",
     "在白天也继续检测，而不是在根据站点计算的日出到日落之间暂停检测。适合测试和明亮火流星，但白天的云、鸟和飞机会"
     "造成大量误报。"},
    {"timeDelay",
     "Legacy time offset in seconds, kept for compatibility with older configurations. It is not applied to frame "
     "times, so changing it has no effect.",
     "旧版的时间偏移，单位为秒，仅为兼容旧配置而保留。它不会应用到帧时间上，因此修改它没有效果。"},
    {"downscale",
     "Linear reduction factor applied before detection and preview; values of 1 or less keep the full size. Larger "
     "factors cut the CPU load of high-resolution cameras but lose faint and short meteors, and pixel thresholds "
     "then refer to the reduced image.",
     "检测和预览之前的线性缩小倍数；1 或更小表示保持原尺寸。倍数越大越能降低高分辨率相机的 CPU 负载，但会丢失暗弱和"
     "短小的流星，而且像素类阈值将以缩小后的图像为准。"},
    {"bufferTime",
     "Length of the event frame buffer in seconds, turned into 3 to 60 frames with the frame rate. Longer buffers "
     "keep more frames of each meteor for the saved clip and image but use more memory; shorter ones save memory and "
     "may cut long events.",
     "事件帧缓冲的时长，单位为秒，按帧率换算为 3–60 帧。缓冲越长，每颗流星保存到视频和图像中的帧越多，但内存占用越大；"
     "缓冲越短越省内存，但可能截断长事件。"},
    {"dark",
     "Path of a dark-frame image for detector back-ends that use one; subtracting it removes hot pixels and fixed "
     "sensor patterns. Take it with the lens covered at the usual gain and exposure, or leave it empty.",
     "暗场图像路径，供使用暗场的检测后端使用；减去暗场可去除热像素和固定的传感器图案。请在遮住镜头、使用常用增益和曝光"
     "时拍摄，或留空。"},
    {"flat",
     "Path of a flat-field image for detector back-ends that use one; it evens out vignetting and dust shadows. "
     "Leave it empty when none is available, since a flat that does not match the optics creates false gradients.",
     "平场图像路径，供使用平场的检测后端使用；它能校正暗角和灰尘阴影。没有合适平场时请留空，因为与光学系统不匹配的平场"
     "会产生虚假的亮度梯度。"},
    {"strictConnectivity",
     "Requires every sampled point of the path between two linked regions to stay bright. It stops unrelated objects "
     "from being linked across dark gaps, but faint or broken trails may split into separate tracks.",
     "要求两个相连区域之间路径上的每个采样点都保持明亮。它可防止跨越暗区连接无关目标，但暗弱或断续的轨迹可能被拆成"
     "多条。"},
    {"minAspectRatio",
     "Minimum ratio of the long to the short side for large blobs (longer side above 20 pixels); rounder blobs are "
     "dropped, and 0 disables the test. Raising it rejects round flashes, lights and clouds; too high a value may "
     "drop short, wide meteors.",
     "大块区域（长边超过 20 像素）的最小长短边之比，更圆的区域会被丢弃；0 表示关闭此检查。调高可排除圆形闪光、灯光和"
     "云；过高则可能丢掉短而宽的流星。"},
    {"bboxDominance",
     "Trigger of the compact-box (flickering-star) check: a short candidate whose track length exceeds this many "
     "times its centroid travel is examined as box-dominated; 0 disables the check. Lower values examine more "
     "candidates, higher values only clearly box-dominated ones.",
     "紧凑框（闪烁星）检查的触发条件：轨迹长度超过质心移动距离该倍数的短候选会被视为框主导而接受检查；0 表示关闭。"
     "调低会检查更多候选，调高则只检查明显框主导的候选。"},
    {"bboxMinRatio",
     "Ratio of centroid travel to track length below which the compact-box check decides a candidate; 0 disables it. "
     "Higher values let the check decide more candidates; lower values restrict it to nearly stationary flickers.",
     "质心移动距离与轨迹长度之比低于此值时，由紧凑框检查判定候选；0 表示关闭。调高会让更多候选由此检查判定；调低则只"
     "针对几乎静止的闪烁。"},
    {"monotonicMaxBacktrack",
     "Largest fraction of steps, 0 to 1, that may move backwards along a track's main direction; 0 disables the "
     "rejection. Lower values reject jittering objects such as insects and twinkling stars; higher values tolerate "
     "noisy positions on faint meteors.",
     "轨迹中允许沿主方向后退的最大步数比例，范围 0–1；0 表示关闭此拒绝。调低可排除昆虫和闪烁恒星等抖动目标；调高可"
     "容忍暗弱流星位置的噪声。"},
    {"speedCVMax",
     "Largest coefficient of variation of the step speed along a track; 0 disables the test. Meteors move at a "
     "nearly even speed, so lower values reject erratic movers such as insects, while higher values tolerate uneven "
     "sampling of faint meteors.",
     "轨迹步进速度的最大变异系数；0 表示关闭此检查。流星速度几乎均匀，调低可排除昆虫等不规则运动目标，调高可容忍暗弱"
     "流星的不均匀采样。"},
    {"persistenceAngleTol",
     "Direction tolerance in degrees when a track is reconnected across segments or gaps; 0 or less falls back to "
     "distance-only matching and turns long-gap matching off. Larger values rejoin fragmented meteors more easily "
     "but may connect unrelated objects.",
     "跨片段或间隙重新连接轨迹时的方向容差，单位为度；0 或负值表示只按距离匹配，并关闭长间隙匹配。调大更容易重新连接"
     "断续的流星，但可能连接无关目标。"},
    {"hitAccumIncrement",
     "Amount added to the persistent-hit map each frame a pixel fires; 0 disables the suppression. Higher values "
     "silence flickering lights, waving branches and hot pixels sooner, but a slow or stationary event can be "
     "suppressed too.",
     "像素每次触发时加到持续命中图上的增量；0 表示关闭抑制。调高可更快屏蔽闪烁灯光、摇动树枝和热像素，但缓慢或静止的"
     "事件也可能被抑制。"},
    {"hitAccumDecay",
     "Amount removed from the persistent-hit map at each decay cycle, at least 0. Higher values let suppressed "
     "pixels recover soon after a disturbance ends; lower values keep them suppressed longer.",
     "每个衰减周期从持续命中图中减去的量，至少为 0。调高可让被抑制的像素在干扰结束后较快恢复；调低则抑制持续更久。"},
    {"hitAccumDecayInterval",
     "Number of frames between decay cycles of the persistent-hit map, at least 1. Shorter intervals make the map "
     "forget quickly; longer intervals remember repeating disturbances longer.",
     "持续命中图两次衰减之间的帧数，至少为 1。间隔越短遗忘越快；间隔越长，对重复干扰的记忆越久。"},
    {"hitSuppressThreshold",
     "Persistent-hit level, 1 to 255, at which a pixel is suppressed from detection. Lower values silence repeating "
     "disturbances after fewer hits but risk masking real events; higher values wait longer before suppressing.",
     "像素被排除出检测的持续命中级别，范围 1–255。调低可在较少命中后屏蔽重复干扰，但可能遮蔽真实事件；调高则会等待更久"
     "才进行抑制。"},
    {"Min stars",
     "Minimum number of usable stars an event image must contain to be used for automatic recalibration, at least "
     "1. Higher values accept only clear skies and give more reliable fits but fewer candidates; lower values also "
     "use hazy nights.",
     "事件图像用于自动重标定时至少需要包含的可用恒星数，至少为 1。调高只接受晴朗夜空，拟合更可靠但候选更少；调低则也会"
     "使用有薄雾的夜晚。"},
    {"Min inliers",
     "Minimum number of matched stars that must agree with the refined solution, at least 1. Raising it rejects "
     "poorly constrained fits; lowering it accepts sparse star fields with more risk of a wrong fit.",
     "与精化解一致的匹配恒星的最少数量，至少为 1。调高可排除约束不足的拟合；调低可接受恒星稀疏的视场，但错误拟合的风险"
     "更高。"},
    {"Min inlier ratio",
     "Fraction of the proposed matches, 0 to 1, that must agree with the refined solution. Higher values demand "
     "clean matching and reject doubtful fits; lower values tolerate more mismatches, for example near clouds or "
     "bright lights.",
     "候选匹配中必须与精化解一致的比例，范围 0–1。调高要求匹配干净并排除可疑拟合；调低可容忍更多误匹配，例如在云或"
     "强光附近。"},
    {"Min grid cells",
     "Number of cells, 1 to 9, of a 3 by 3 grid over the image that the matched stars must occupy. Higher values "
     "require stars across the whole frame and constrain rotation and distortion better; lower values accept stars "
     "clustered in one area.",
     "匹配恒星必须覆盖的 3×3 图像网格单元数，范围 1–9。调高要求恒星分布于整个画面，对旋转和畸变的约束更好；调低可接受"
     "集中在某一区域的恒星。"},
    {"Initial radius (px)",
     "First star-matching radius in pixels, used before the solution is refined; must be positive. Larger values "
     "tolerate more pointing drift but risk false matches in dense star fields; smaller values are safer but miss "
     "bigger shifts.",
     "精化前使用的初始星点匹配半径，单位为像素，必须为正。调大可容忍更大的指向漂移，但在恒星密集处易产生误匹配；调小"
     "更稳妥，但会错过较大的偏移。"},
    {"Final radius (px)",
     "Star-matching radius in pixels after refinement; positive and not above the initial radius. Smaller values "
     "keep only precise matches and give sharper fits; larger values keep more stars with more risk of mismatches.",
     "精化后的星点匹配半径，单位为像素，必须为正且不大于初始半径。调小只保留精确匹配，拟合更精准；调大可保留更多恒星，"
     "但误匹配风险更高。"},
    {"Min improvement",
     "Fractional improvement, 0 to 1, that a candidate must reach over the active calibration before it may replace "
     "it. Higher values change the calibration only for clear gains; lower values follow small drifts sooner.",
     "候选相对当前有效标定必须达到的改进比例，范围 0–1，达到后才可替换。调高只在改进明显时才更换标定；调低可更早跟随"
     "微小漂移。"},
    {"Max center shift (px)",
     "Largest shift at the image centre, in pixels, that a candidate may show against the active calibration. "
     "Larger values follow bigger camera movements; smaller values reject strongly disagreeing candidates and guard "
     "against bad fits.",
     "候选相对当前有效标定在图像中心处允许的最大偏移，单位为像素。调大可跟随更大的相机移动；调小可排除差异很大的候选，"
     "防止错误拟合。"},
    {"Max edge shift (px)",
     "Largest shift near the image edges, in pixels, that a candidate may show against the active calibration. It "
     "bounds changes of rotation, scale and distortion; larger values accept stronger changes, smaller values guard "
     "the edges against bad fits.",
     "候选相对当前有效标定在图像边缘附近允许的最大偏移，单位为像素。它限制旋转、比例和畸变的变化；调大可接受更大的变化，"
     "调小可防止边缘出现错误拟合。"},
    {"Max masked fraction",
     "Largest fraction of the image, 0 to 1, that the detection mask may cover for the camera to be recalibrated. "
     "Lower values skip views that are largely masked, where too few stars remain; higher values allow "
     "recalibration behind heavy masks.",
     "允许检测遮罩覆盖的最大图像比例，范围 0–1，超过时不进行重标定。调低会跳过大部分被遮挡、剩余恒星太少的视场；调高"
     "则允许在大面积遮罩下重标定。"},
    {"Min candidates",
     "Number of consistent candidates, at least 3, needed before a new calibration is promoted. More candidates "
     "make promotion more reliable but slower; fewer react sooner to a moved camera.",
     "提升新标定之前需要的一致候选数量，至少为 3。候选越多，提升越可靠但越慢；越少则能更快响应相机的移动。"},
    {"Min span (minutes)",
     "Time span in minutes, at least 0, that the consistent candidates must cover. Longer spans protect against "
     "short-lived errors such as passing clouds or a brief knock; shorter spans allow promotion from a short burst of "
     "events.",
     "一致候选必须覆盖的时间跨度，单位为分钟，至少为 0。跨度越长越能防止飘过的云或短暂碰撞等短时错误；跨度越短，越能"
     "依据短时间内的一批事件完成提升。"},
    {"Cluster radius (px)",
     "Distance in pixels within which candidate solutions count as one cluster; must be positive. Larger values "
     "group loosely agreeing candidates; smaller values require tighter agreement before candidates count as "
     "consistent.",
     "候选解被视为同一聚类的距离范围，单位为像素，必须为正。调大会把大致一致的候选归为一组；调小则要求更紧密的一致才算"
     "作一致候选。"},
    {"Cluster majority",
     "Fraction of the candidates, up to 1, that the dominant cluster must hold for promotion. Higher values demand "
     "near-unanimous agreement and resist outliers; lower values promote with a weaker majority.",
     "主导聚类必须包含的候选比例，最大为 1，达到后才可提升。调高要求几乎一致并能抵抗离群值；调低则在较弱多数下即可提升。"},
    {"Queue capacity",
     "Maximum number of event images waiting for automatic recalibration processing; the minimum is 1. Increasing "
     "it absorbs short bursts but uses more memory and may process stale candidates later; small values drop excess "
     "work sooner.",
     "等待自动重标定处理的事件图像队列容量，最小为 1。调大可吸收短时突发，但会增加内存并可能稍后处理过时候选；调小会"
     "更早丢弃超额任务。"},
}};

// Each key must equal the editor id, a slash and the option key as BuildPluginParameterHelp joins
// them; otherwise the option gets the generic sentence. The key names no plug-in, so two detectors
// with an option of the same name under "detector-options" share one text. English comes before
// Chinese, and a swap still compiles. A new row needs the count raised here and in the header: too
// many rows fail to compile, while too few leave rows with empty keys and texts. Default, range
// and step are appended from the schema, so the texts need not repeat them.
const std::array<ParameterHelpRow, 18> kPluginHelp = {{
    {"detector-options/DifferencePropagateForward",
     "Controls forward propagation of frame differences in the SIMD detector. Enabling it helps retain short discontinuous motion evidence; disabling it makes each difference response more local in time.",
     "控制 SIMD 检测器是否向后续帧传播帧差信息。启用有助于保留短暂、断续的运动证据；关闭后每次帧差响应在时间上更局部。"},
    {"detector-options/DifferenceRoiMaskEnable",
     "Applies the region-of-interest mask inside the SIMD difference stage. Disable only for diagnosis, because masked roofs, lamps, and overlays would otherwise re-enter motion detection.",
     "在 SIMD 帧差阶段应用感兴趣区域遮罩。通常应保持启用；关闭后屋顶、灯光和叠加文字等被遮罩区域会重新进入运动检测。"},
    {"detector-options/BackgroundGrowTime",
     "Background adaptation growth time in seconds. Larger values make the background model change more slowly and resist brief motion, but leave longer ghosts after lighting changes; smaller values adapt faster and may absorb slow targets.",
     "背景模型增长/适应时间，单位为秒。调大使背景变化更慢、较能抵抗短时运动，但光照变化后残影更久；调小适应更快，也可能吸收慢速目标。"},
    {"detector-options/BackgroundStatUpdateTime",
     "Interval in seconds between background-statistics updates. Shorter intervals respond faster to noise and illumination changes at higher processing cost; longer intervals are steadier but adapt more slowly.",
     "背景统计更新间隔，单位为秒。间隔越短越快响应噪声和光照变化，但计算开销更高；间隔越长越稳定，但适应更慢。"},
    {"detector-options/SegmentationCreateThreshold",
     "Normalized threshold used to create SIMD motion segments. Lower values create more sensitive regions and more noise; higher values require stronger motion evidence and can miss faint trails.",
     "SIMD 创建运动分割区域时使用的归一化阈值。调低会更灵敏并产生更多噪声；调高要求更强的运动证据，可能漏掉暗弱轨迹。"},
    {"detector-options/SegmentationExpandCoefficient",
     "Coefficient controlling expansion of segmented motion regions. Larger values connect nearby fragments and enlarge event boxes, but can merge unrelated objects; smaller values keep regions tighter.",
     "控制运动分割区域扩张程度的系数。调大可连接相邻片段并扩大事件框，但可能合并无关目标；调小会让区域更紧凑。"},
    {"detector-options/block_size",
     "Number of frames in one QRV_NATIVE processing block. Larger blocks provide more temporal context but increase memory use and result latency; smaller blocks respond sooner with less context.",
     "QRV_NATIVE 单个处理块包含的帧数。调大可提供更长的时间上下文，但会增加内存和结果延迟；调小响应更快，但上下文更少。"},
    {"detector-options/queue_capacity",
     "Number of QRV_NATIVE processing blocks that may wait in the worker queue. A larger queue absorbs temporary processing stalls but increases memory and latency; a smaller queue applies back-pressure sooner.",
     "QRV_NATIVE 工作队列可等待的处理块数量。调大可吸收短时处理阻塞，但会增加内存和延迟；调小会更早施加背压。"},
    {"detector-options/max_white_ratio",
     "Maximum allowed fraction of white pixels in a thresholded QRV frame. Lower values reject lightning, clouds, or severe shake earlier but can reject broad events; higher values tolerate busier frames.",
     "QRV 二值帧中允许的白色像素最大比例。调低可更早排除闪电、云层或严重抖动，但可能拒绝范围较大的事件；调高可容忍更复杂的画面。"},
    {"detector-options/apply_morphology",
     "Applies morphological cleanup to QRV binary detections. It removes isolated noise and closes small gaps, but may slightly alter very thin or tiny meteor features.",
     "对 QRV 二值检测结果执行形态学清理，可去除孤立噪点并闭合小间隙，但可能轻微改变非常细或很小的流星特征。"},
    {"detector-options/short_trajectory_rescue",
     "Allows conservative recovery of short QRV trajectories that would normally be rejected. It can improve detection of brief meteors, but increases the number of short noise candidates.",
     "允许保守地挽救原本会被拒绝的短 QRV 轨迹，可提高短暂流星的检出率，但也会增加短噪声候选。"},
    {"detector-options/save_debug",
     "Writes QRV_NATIVE intermediate diagnostics for rejected and accepted candidates. Enable only while tuning or diagnosing because it increases disk I/O, storage use, and processing overhead.",
     "写出 QRV_NATIVE 对已拒绝和已接受候选的中间调试资料。仅在调参或诊断时启用，因为会增加磁盘 I/O、存储占用和处理开销。"},
    {"detector-options/export_raw_ff",
     "Exports raw QRV-compatible FF data in addition to normal event output. It is useful for algorithm comparison and offline analysis, but can generate substantial extra disk traffic and storage use.",
     "除正常事件输出外，再导出 QRV 兼容的原始 FF 数据，适合算法对比和离线分析，但可能显著增加磁盘写入和存储占用。"},
    {"detector-options/raw_ff_dir",
     "Directory for raw QRV-compatible FF exports. An empty value uses the plugin's default location. Ensure the directory is writable and has enough space before enabling raw FF export.",
     "QRV 兼容原始 FF 文件的导出目录。留空时使用插件默认位置。启用原始 FF 导出前，应确认目录可写且剩余空间充足。"},
    {"exporter-options/encoder",
     "FFmpeg encoder name, for example libx264. The encoder must exist in the loaded libav build and support the requested pixel format; hardware encoders may be faster but have different option support.",
     "FFmpeg 编码器名称，例如 libx264。该编码器必须存在于当前 libav 构建中并支持请求的像素格式；硬件编码器可能更快，但支持的参数不同。"},
    {"exporter-options/preset",
     "Encoder speed preset. Slower presets spend more CPU to improve compression efficiency at a similar CRF, while faster presets encode sooner but usually create larger files for comparable visual quality.",
     "编码速度预设。在相近 CRF 下，较慢预设会使用更多 CPU 换取更高压缩效率；较快预设编码更快，但相同视觉质量下文件通常更大。"},
    {"exporter-options/crf",
     "Constant Rate Factor quality control for H.264-style encoders. Lower values improve quality and increase file size; higher values increase compression and artifacts. 23 is a common default, and 18 is often visually near-lossless.",
     "H.264 类编码器的恒定质量系数。数值越低，画质越高、文件越大；数值越高，压缩越强、伪影越明显。23 是常见默认值，18 通常接近视觉无损。"},
    {"exporter-options/faststart",
     "Moves MP4 metadata to the beginning of the file so playback can start before the complete file is downloaded. It adds a small finalization step but improves web and network playback behavior.",
     "把 MP4 元数据移动到文件开头，使文件尚未完全下载时即可开始播放。它会增加一个很小的收尾步骤，但能改善网页和网络播放体验。"},
}};
// clang-format on
