// The request source that speaks the service-request protocol to the ostrel
// driver: the engine's only way to the driver.
#pragma once

#include <string>

#include "channel/ostrel_driver.h"
#include "channel/scsi_adapter.h"

class ostrel_adapter : public scsi_adapter {
public:
    ostrel_adapter() = default;
    ~ostrel_adapter() override = default;

    void fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, data_buffer& data_out) override;
    void complete(std::uint64_t tag, const data_buffer& data_out, const data_buffer& data_in,
                  const byte_vector& sense) override;

    // Opens the adapter device at a device-interface path.
    void open(const std::wstring& path);
    void attach();
    // ERROR_DEVICE_NOT_CONNECTED is swallowed: the client is already gone.
    void detach();
    void close();

private:
    ostrel_driver driver;
};
