#include "firmware/catalogue.h"

// Two adapter families, interleaved. Board identifiers are part numbers with
// a board revision, or a board code name.
const std::array<ImageFile, IMAGE_COUNT> IMAGE_FILES = {{
    {"fw-ConnectX3-rel-2_42_5000-ZK4410-A21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000110019"},
    {"fw-ConnectX3Pro-rel-2_42_5000-ZK4420-A21-FlexBoot-3.4.752_VPI-CLP-8025-UEFI-14.11.45.bin",
     "ZK_1000120029"},
    {"fw-ConnectX3-rel-2_42_5000-ZK4411-A21_ZK4412-A21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000130039"},
    {"fw-ConnectX3Pro-rel-2_42_5000-ZK4421-B21-FlexBoot-3.4.752_VPI-CLP-8025-UEFI-14.11.45.bin",
     "ZK_1000140049"},
    {"fw-ConnectX3-rel-2_42_5000-ZK4413-B21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000150059"},
    {"fw-ConnectX3Pro-rel-2_42_5000-ZK4422-A21_ZK4423-A21-FlexBoot-3.4.752_VPI-CLP-8025-UEFI-14.11.45.bin",
     "ZK_1000160069"},
    {"fw-ConnectX3-rel-2_42_5000-ZK4414-A21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000170079"},
    {"fw-ConnectX3Pro-rel-2_42_5000-Heron-FlexBoot-3.4.752_VPI-CLP-8025-UEFI-14.11.45.bin",
     "ZK_1000180089"},
    {"fw-ConnectX3-rel-2_42_5000-ZK4415-B21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000190099"},
    {"fw-ConnectX3Pro-rel-2_42_5000-ZK4424-B21-FlexBoot-3.4.752_VPI-CLP-8025-UEFI-14.11.45.bin",
     "ZK_1000200109"},
    {"fw-ConnectX3-rel-2_42_5000-Kestrel-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000210119"},
    {"fw-ConnectX3Pro-rel-2_42_5000-ZK4425-A21-FlexBoot-3.4.752_VPI-CLP-8025-UEFI-14.11.45.bin",
     "ZK_1000220129"},
    {"fw-ConnectX3-rel-2_42_5000-ZK4416-A21_ZK4417-A21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000230139"},
    {"fw-ConnectX3-rel-2_42_5000-ZK4418-B21-FlexBoot-3.4.752_VPI-CLP-8025.bin",
     "ZK_1000240149"},
}};
