// The front ends' commands on the device network, joining another
// configuration and loading its image, and the link to a master as the
// registry hears of it.
#include <rapidjson/document.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "OV5binaryImage.h"
#include "OV5config.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5network.h"
#include "OV5networkHostParts.h"
#include "OV5networkItem.h"
#include "jsValues.h"

void OV5networkCommands::Adopt(const std::string& itemId) {
    if (m_Config == nullptr) return;
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    m_Config->PrepareAdoption();
    if (OV5network* network = NetworkRegistryOf(*m_Config)) network->Adopt(itemId);
}

void OV5networkCommands::RemoveOffline() {
    if (m_Config == nullptr) return;
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    if (OV5network* network = NetworkRegistryOf(*m_Config)) network->RemoveOffline();
}

void OV5networkCommands::ScanNetwork() {
    if (m_Config == nullptr) return;
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    if (OV5network* network = NetworkRegistryOf(*m_Config)) network->ScanNetwork();
}

void OV5networkCommands::UpdateFirmware(const rapidjson::Value& request) {
    if (m_Config == nullptr) return;
    std::vector<std::vector<unsigned char>> images;
    std::vector<std::string> keys;
    std::string failure;
    const bool prepared = OV5network::PrepareFirmwareImages(request, images, keys, failure);
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    if (!prepared) {
        // The front end said it sent the file: it learns here that nothing happened.
        if (!failure.empty()) m_Config->ThrowError(OV5errorCode::kFirmwareUnavailable, "Network", failure);
        return;
    }
    if (OV5network* network = NetworkRegistryOf(*m_Config)) network->UpdateFirmware(images, keys);
}

void OV5networkCommands::UpdateDefaultConfig(const rapidjson::Value& /*payload*/) {
    if (m_Config == nullptr) return;
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    if (OV5network* network = NetworkRegistryOf(*m_Config)) network->UpdateDefaultConfig();
}

void OV5networkCommands::Join(const rapidjson::Value& payload) {
    if (m_Config == nullptr || !payload.IsObject()) return;
    const rapidjson::Value* id = jsonString(payload, "id");
    if (id == nullptr) return;
    const std::string password = jsonText(payload, "password");
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    OV5network* network = NetworkRegistryOf(*m_Config);
    uint64_t configId = 0;
    OV5networkItem* item = nullptr;
    if (network != nullptr && OV5configId::Parse(id->GetString(), configId))
        item = network->FindBestItemByConfigId(configId);
    if (item == nullptr) {
        m_Config->ThrowError(OV5errorCode::kJoinFailed, std::string(), "No device found");
        return;
    }
    std::array<unsigned char, 16> digest = {};
    if (!password.empty()) OV5configSettings::CalculateJoinPasswordHash(password, configId).ToBinary(digest.data());
    network->Join(*item, digest);
}

bool OV5networkCommands::LoadJoinedImage(const std::vector<unsigned char>& image) {
    if (m_Config == nullptr) return false;
    // Checked before anything is cleared: a broken download must not cost
    // the configuration this server runs.
    const auto length = static_cast<unsigned>(image.size());
    if (!OV5binaryCheckImage(image.data(), length)) {
        m_Config->ThrowError(OV5errorCode::kJoinFailed, "Network", std::string());
        return false;
    }
    // The image is the caller's copy: the registry that downloaded it goes with the clearing.
    m_Config->LoadBinary_(image.data(), length);
    // Announced with the image it runs now.
    m_Runtime.UpdatedTimeStamp(m_Config->BinaryInfo().timeStamp);
    m_Runtime.AnnounceAtNextTick();
    return true;
}

// The registry's state lives beside the root; the link reports from the web thread.
void OV5networkCommands::JoinClientSuccess(OV5config& config) {
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    if (OV5network* network = NetworkRegistryOf(config)) network->JoinClientSuccess();
}

void OV5networkCommands::JoinClientFailed(OV5config& config, unsigned masterIp) {
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    if (OV5network* network = NetworkRegistryOf(config)) network->JoinClientFailed(masterIp);
}

void OV5networkCommands::MasterClosed(OV5config& config) {
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    if (OV5network* network = NetworkRegistryOf(config)) network->MasterClosed();
}
