#include "server/operator_control/control_answers.h"

#include <cstdio>

#include "platform/kernel/storport.h"
#include "server/operator_control/control_command.h"
#include "server/operator_control/json_text.h"
#include "server/scsi_names/scsi_names.h"

namespace ostrel::server::operator_control::control_answers {
namespace {

// The percentiles ctl stats reports, and their names.
struct percentile {
    double fraction;
    const char* name;
};
constexpr percentile percentiles[] = {{0.50, "p50"}, {0.90, "p90"}, {0.99, "p99"}, {0.999, "p99.9"}};

std::string byte_text(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

template <class Item, class Write>
std::string array_of(const std::vector<Item>& items, Write write) {
    std::string text = "[";
    for (const auto& item : items) {
        if (text.size() > 1) text += ",";
        text += write(item);
    }
    return text + "]";
}

// Sense data mean something only with CHECK CONDITION.
bool sense_valid(const port::scsi_result& result) {
    return result.scsi_status == scsi_names::scsi_status_check_condition && !result.sense.empty();
}

std::string disk_json(const disk_description& d) {
    json::object o;
    o.number("target", d.disk.address.target)
        .number("lun", d.disk.address.lun)
        .number("type", d.disk.peripheral_type)
        .field("vendor", d.disk.vendor)
        .field("product", d.disk.product)
        .field("revision", d.disk.revision);
    if (d.blocks && d.block_size)
        o.number("blocks", *d.blocks)
            .number("block_size", *d.block_size)
            .number("size_bytes", *d.blocks * *d.block_size);
    if (d.iscsi_name) o.field("iscsi_name", *d.iscsi_name).number("iscsi_sessions", d.iscsi_sessions);
    return o.text();
}

std::string pids_json(const std::vector<pid_t>& pids) {
    return array_of(pids, [](pid_t pid) { return std::to_string(pid); });
}

}  // namespace

std::string list_text(const std::vector<adapter_description>& adapters, bool json) {
    if (json) {
        return json::object()
                   .raw("adapters", array_of(adapters,
                                             [](const adapter_description& a) {
                                                 return json::object()
                                                     .number("adapter", a.adapter)
                                                     .raw("program_pids", pids_json(a.program_pids))
                                                     .raw("disks", array_of(a.disks, disk_json))
                                                     .text();
                                             }))
                   .text() +
               "\n";
    }
    std::string text;
    for (const auto& a : adapters) {
        text += "adapter " + std::to_string(a.adapter);
        for (pid_t pid : a.program_pids) text += " pid " + std::to_string(pid);
        text += "\n";
        for (const disk_description& d : a.disks) {
            text += "  target " + std::to_string(d.disk.address.target) + " lun " + std::to_string(d.disk.address.lun) +
                    " type " + byte_text(d.disk.peripheral_type) + " vendor \"" + d.disk.vendor + "\" product \"" +
                    d.disk.product + "\" revision \"" + d.disk.revision + "\"";
            if (d.blocks && d.block_size)
                text +=
                    " size " + std::to_string(*d.blocks * *d.block_size) + " block " + std::to_string(*d.block_size);
            if (d.iscsi_name) text += " iscsi " + *d.iscsi_name + " sessions " + std::to_string(d.iscsi_sessions);
            text += "\n";
        }
    }
    return text;
}

std::string stats_text(const std::vector<disk_stats::disk_stats_row>& rows, bool json) {
    if (json) {
        auto row_json = [](const disk_stats::disk_stats_row& r) {
            json::object errors;
            for (std::size_t k = 0; k < r.counts.errors.size(); ++k)
                errors.number(disk_stats::error_kind_name(static_cast<disk_stats::error_kind>(k)), r.counts.errors[k]);
            json::object latency;
            for (const auto& p : percentiles) latency.number(p.name, r.counts.latency_percentile_us(p.fraction));
            latency.number("max", r.counts.latency_max_us);
            std::string histogram = "[";
            for (std::size_t b = 0; b < r.counts.latency.size(); ++b) {
                if (r.counts.latency[b] == 0) continue;
                if (histogram.size() > 1) histogram += ",";
                json::object bucket;
                if (b + 1 < disk_stats::latency_buckets) bucket.number("up_to_us", disk_stats::latency_bucket_bound_us(b));
                histogram += bucket.number("count", r.counts.latency[b]).text();
            }
            latency.raw("histogram", histogram + "]");
            return json::object()
                .number("adapter", r.adapter)
                .number("target", r.target)
                .number("commands", r.counts.commands)
                .number("bytes_read", r.counts.bytes_read)
                .number("bytes_written", r.counts.bytes_written)
                .raw("errors", errors.text())
                .raw("latency_us", latency.text())
                .text();
        };
        return json::object().raw("disks", array_of(rows, row_json)).text() + "\n";
    }
    std::string text;
    for (const auto& r : rows) {
        text += "adapter " + std::to_string(r.adapter) + " target " + std::to_string(r.target) + "\n";
        text += "  commands " + std::to_string(r.counts.commands) + " bytes_read " +
                std::to_string(r.counts.bytes_read) + " bytes_written " + std::to_string(r.counts.bytes_written) + "\n";
        text += "  errors " + std::to_string(r.counts.error_total());
        for (std::size_t k = 0; k < r.counts.errors.size(); ++k)
            if (r.counts.errors[k] != 0)
                text += std::string(" ") + disk_stats::error_kind_name(static_cast<disk_stats::error_kind>(k)) + " " +
                        std::to_string(r.counts.errors[k]);
        text += "\n  latency_us";
        for (const auto& p : percentiles)
            text += std::string(" ") + p.name + " " + std::to_string(r.counts.latency_percentile_us(p.fraction));
        text += " max " + std::to_string(r.counts.latency_max_us) + "\n";
    }
    return text;
}

std::string scsi_text(const port::scsi_result& result, bool json, bool data_apart) {
    const auto sense = sense_valid(result) ? scsi_names::decode_sense(result.sense) : std::nullopt;
    const std::string data_line =
        data_apart ? std::string(data_apart_prefix) + control::hex(result.data_in) + "\n" : std::string();
    if (json) {
        json::object o;
        o.number("srb_status", result.srb_status)
            .field("srb_status_name", scsi_names::srb_status_name(result.srb_status))
            .number("scsi_status", result.scsi_status)
            .field("scsi_status_name", scsi_names::scsi_status_name(result.scsi_status));
        if (sense_valid(result)) {
            o.field("sense", control::hex(result.sense));
            if (sense)
                o.field("sense_key", sense->key_name)
                    .number("asc", sense->asc)
                    .number("ascq", sense->ascq)
                    .field("sense_description", scsi_names::describe_sense(*sense));
        }
        o.number("residual", result.residual).number("data_length", result.data_in.size());
        if (!data_apart && !result.data_in.empty()) o.field("data", control::hex(result.data_in));
        return o.text() + "\n" + data_line;
    }
    std::string text;
    text += "srb_status " + byte_text(result.srb_status) + " " + scsi_names::srb_status_name(result.srb_status) + "\n";
    text += "scsi_status " + byte_text(result.scsi_status) + " " + scsi_names::scsi_status_name(result.scsi_status) + "\n";
    if (sense_valid(result)) {
        text += "sense " + control::hex(result.sense);
        if (sense) text += " " + scsi_names::describe_sense(*sense);
        text += "\n";
    }
    text += "residual " + std::to_string(result.residual) + "\n";
    if (!data_apart && !result.data_in.empty()) text += "data " + control::hex(result.data_in) + "\n";
    return text + data_line;
}

std::string shutdown_text(port::adapter_id adapter, const port::scsi_result& result, bool json) {
    if (json)
        return json::object()
                   .number("adapter", adapter)
                   .number("srb_status", result.srb_status)
                   .field("srb_status_name", scsi_names::srb_status_name(result.srb_status))
                   .text() +
               "\n";
    return "srb_status " + byte_text(result.srb_status) + " " + scsi_names::srb_status_name(result.srb_status) + "\n";
}

std::string adapter_change_text(port::adapter_id adapter, const char* what, bool json) {
    if (json) return json::object().number("adapter", adapter).boolean(what, true).text() + "\n";
    return "adapter " + std::to_string(adapter) + " " + what + "\n";
}

int scsi_exit_code(const port::scsi_result& result) {
    if (result.scsi_status == scsi_names::scsi_status_check_condition) return control_check_condition;
    if (SRB_STATUS(result.srb_status) == SRB_STATUS_SUCCESS && result.scsi_status == scsi_names::scsi_status_good)
        return control_succeeded;
    return control_not_good;
}

}  // namespace ostrel::server::operator_control::control_answers
