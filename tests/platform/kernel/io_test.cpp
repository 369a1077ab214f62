// IRPs built by a driver, dispatch through MajorFunction, the I/O manager's
// completion of a threaded device-control IRP, MDLs and device interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::platform::testing {

namespace {

constexpr ULONG buffered_code = CTL_CODE(FILE_DEVICE_CONTROLLER, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr GUID test_interface = {0x3d64181a, 0x9697, 0x4e38, {0x90, 0x8e, 0x2f, 0xa0, 0x1c, 0x85, 0xe4, 0x37}};

// What the fixture driver's device-control routine saw.
struct dispatch_record {
    UCHAR major = 0xFF;
    ULONG code = 0;
    ULONG input_length = 0;
    ULONG output_length = 0;
    PDEVICE_OBJECT device = nullptr;
    std::vector<unsigned char> input;
    PIRP pended = nullptr;
};
dispatch_record seen;

// Reverses the input into the output and completes, or pends when asked.
NTSTATUS fixture_device_control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    seen.major = stack->MajorFunction;
    seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
    seen.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    seen.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    seen.device = stack->DeviceObject;
    auto* buffer = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
    seen.input.assign(buffer, buffer + seen.input_length);
    if (seen.input_length && seen.input[0] == 'P') {
        IoMarkIrpPending(irp);
        seen.pended = irp;
        return STATUS_PENDING;
    }
    ULONG n = seen.input_length < seen.output_length ? seen.input_length : seen.output_length;
    for (ULONG i = 0; i < n; ++i) buffer[i] = seen.input[seen.input_length - 1 - i];
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

class io : public ::testing::Test {
protected:
    void SetUp() override {
        seen = {};
        ostrel::kernel::control::initialize_driver_object(&driver);
        driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = fixture_device_control;
        ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device), STATUS_SUCCESS);
    }
    void TearDown() override {
        IoDeleteDevice(device);
        EXPECT_EQ(driver.DeviceObject, nullptr);
        EXPECT_EQ(ostrel::kernel::control::irps_outstanding(), 0u);
        EXPECT_TRUE(ostrel::kernel::control::pool_outstanding().empty());
        ostrel::kernel::control::clear_faults();
    }
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT device = nullptr;
};

TEST_F(io, a_buffered_request_copies_input_in_and_information_bytes_out) {
    unsigned char input[] = {'a', 'b', 'c', 'd'};
    unsigned char output[8];
    std::memset(output, '.', sizeof output);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(buffered_code, device, input, sizeof input, output, 3, FALSE, &event, &status);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(seen.major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seen.code, buffered_code);
    EXPECT_EQ(seen.input_length, 4u);
    EXPECT_EQ(seen.output_length, 3u);
    EXPECT_EQ(seen.device, device);
    EXPECT_EQ(seen.input, std::vector<unsigned char>(input, input + 4));
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), 8), "dcb.....");
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(io, an_internal_request_goes_to_the_internal_major_function) {
    UCHAR major = 0;
    driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        seen.major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(buffered_code, device, nullptr, 0, nullptr, 0, TRUE, &event, &status);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_NOT_SUPPORTED);
    major = seen.major;
    EXPECT_EQ(major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(status.Status, STATUS_NOT_SUPPORTED);
}

TEST_F(io, an_unhandled_major_function_fails_as_invalid) {
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = ostrel::kernel::control::invalid_device_request;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(buffered_code, device, nullptr, 0, nullptr, 0, FALSE, &event, &status);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(status.Status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(io, a_pended_request_signals_its_event_when_completed_later) {
    unsigned char input[] = {'P', 'x'};
    unsigned char output[2] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(buffered_code, device, input, 2, output, 2, FALSE, &event, &status);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(seen.pended)->Control & SL_PENDING_RETURNED);
    static_cast<unsigned char*>(seen.pended->AssociatedIrp.SystemBuffer)[0] = 'z';
    seen.pended->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    seen.pended->IoStatus.Information = 0;
    IoCompleteRequest(seen.pended, IO_NO_INCREMENT);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(status.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(output[0], 0);  // an error status copies nothing back
}

TEST_F(io, completing_with_more_output_than_the_buffer_holds_is_a_bug_check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 8;  // the system buffer holds 8 (the input), the output only 2
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    unsigned char input[8] = {};
    unsigned char output[2];
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    EXPECT_DEATH(
        {
            PIRP irp = IoBuildDeviceIoControlRequest(buffered_code, device, input, 8, output, 2, FALSE, &event, &status);
            IoCallDriver(device, irp);
        },
        "more bytes of output than its output buffer holds");
}

TEST_F(io, a_threaded_irp_completed_twice_is_a_bug_check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    EXPECT_DEATH(
        {
            PIRP irp = IoBuildDeviceIoControlRequest(buffered_code, device, nullptr, 0, nullptr, 0, FALSE, &event, &status);
            IoCallDriver(device, irp);
        },
        "MULTIPLE_IRP_COMPLETE_REQUESTS.*already completed");
}

TEST_F(io, a_host_completion_routine_replaces_the_io_managers) {
    struct outcome {
        NTSTATUS status = 0;
        bool called = false;
    } result;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    ostrel::kernel::control::set_irp_completion(
        irp,
        [](PIRP done, void* context) {
            auto* out = static_cast<outcome*>(context);
            out->status = done->IoStatus.Status;
            out->called = true;
            IoFreeIrp(done);
        },
        &result);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    unsigned char buffer[1] = {'q'};
    irp->AssociatedIrp.SystemBuffer = buffer;
    next->Parameters.DeviceIoControl.InputBufferLength = 1;
    next->Parameters.DeviceIoControl.OutputBufferLength = 1;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_TRUE(result.called);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
}

TEST_F(io, an_irp_build_can_be_made_to_fail) {
    ostrel::kernel::control::fail_irp_build(1);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(IoBuildDeviceIoControlRequest(buffered_code, device, nullptr, 0, nullptr, 0, FALSE, &event, &status),
              nullptr);
}

TEST_F(io, an_mdl_maps_to_its_buffer_unless_mapping_is_made_to_fail) {
    alignas(16) unsigned char buffer[100];
    PMDL mdl = IoAllocateMdl(buffer + 4, 50, FALSE, FALSE, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 50u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer + 4);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    ostrel::kernel::control::fail_mdl_mapping(1);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), buffer + 4);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    IoFreeMdl(mdl);

    PMDL pool_mdl = IoAllocateMdl(buffer, 10, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(pool_mdl);
    ostrel::kernel::control::fail_mdl_mapping(1);  // nonpaged pool needs no mapping, so this cannot fail
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(pool_mdl, NormalPagePriority), buffer);
    ostrel::kernel::control::clear_faults();
    IoFreeMdl(pool_mdl);
}

class device_interfaces : public io {
protected:
    void SetUp() override {
        io::SetUp();
        ostrel::kernel::control::register_physical_device(device, u"ROOT\\OSTREL\\0000");
        observer = ostrel::kernel::control::add_interface_observer([this](const auto& event) { events.push_back(event); });
    }
    void TearDown() override {
        ostrel::kernel::control::remove_interface_observer(observer);
        ostrel::kernel::control::unregister_physical_device(device);
        io::TearDown();
    }
    int observer = 0;
    std::vector<ostrel::kernel::control::interface_event> events;
};

TEST_F(device_interfaces, registration_names_the_device_and_class_and_enabling_is_observed) {
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(device, &test_interface, nullptr, &link), STATUS_SUCCESS);
    std::u16string name(link.Buffer, link.Length / 2);
    EXPECT_EQ(ostrel::kernel::control::to_utf8(name), "\\??\\ROOT#OSTREL#0000#{3d64181a-9697-4e38-908e-2fa01c85e437}");
    EXPECT_EQ(link.Buffer[link.Length / 2], 0);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(ostrel::kernel::control::enabled_interfaces(test_interface).empty());

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].enabled);
    EXPECT_EQ(events[0].physical_device, device);
    EXPECT_EQ(events[0].symbolic_link, name);
    EXPECT_EQ(ostrel::kernel::control::enabled_interfaces(test_interface).size(), 1u);

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].enabled);
    EXPECT_TRUE(ostrel::kernel::control::enabled_interfaces(test_interface).empty());
    RtlFreeUnicodeString(&link);  // the string came from pool: the fixture checks nothing leaked
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(device_interfaces, removing_the_device_withdraws_an_enabled_interface) {
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(device, &test_interface, nullptr, &link), STATUS_SUCCESS);
    IoSetDeviceInterfaceState(&link, TRUE);
    ostrel::kernel::control::unregister_physical_device(device);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].enabled);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

TEST_F(device_interfaces, registration_can_be_made_to_fail) {
    ostrel::kernel::control::fail_interface_registration(1, STATUS_INSUFFICIENT_RESOURCES);
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(device, &test_interface, nullptr, &link), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(link.Length, 0);
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(device_interfaces, registration_on_a_device_that_is_not_physical_is_a_bug_check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DEVICE_OBJECT stranger{};
    UNICODE_STRING link{};
    EXPECT_DEATH(IoRegisterDeviceInterface(&stranger, &test_interface, nullptr, &link), "not a physical device object");
}

}  // namespace

}  // namespace ostrel::platform::testing
