// The marker responder: a marker information PDU is answered on the port it came in on.
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/ieee8023ad_impl.h"

namespace {

struct [[gnu::packed]] marker_pdu {
    uint8_t mdu_eh[ETHER_HDR_LEN];
    uint8_t mdu_subtype, mdu_version;
    tlvhdr mdu_tlv;
    uint8_t mdu_rq_port[2];
    uint8_t mdu_rq_system[6];
    uint8_t mdu_rq_xid[4];
    uint8_t mdu_pad[2];
    tlvhdr mdu_tlv_term;
    uint8_t mdu_resv[90];
};
static_assert(sizeof(marker_pdu) == SLOWPROTOCOLS_PDU_LEN);

constexpr tlvhdr marker_info_tlv_template[] = {{1, 16}, {0, 0}};
constexpr tlvhdr marker_response_tlv_template[] = {{2, 16}, {0, 0}};

} // namespace

void ieee8023ad_marker_input(ifnet* ifp, mbuf* m)
{
    agr_port* port = static_cast<agr_port*>(ifp->if_agrprivate);
    if (port == nullptr) {
        if_statinc(ifp, if_noproto);
        m_freem(m);
        return;
    }
    mbuf_chain owned{m};
    if (lacp_take_pdu(ifp, owned.out()) != 0)
        return;
    auto* du = (*owned.out())->data_as<marker_pdu>();
    if (du->mdu_version != 1)
        return;
    if (du->mdu_tlv.type == 2) {
        // A response to a marker of ours: nothing here sends markers, so it is checked and dropped.
        (void)tlv_check(du, sizeof *du, &du->mdu_tlv, marker_response_tlv_template, true);
        return;
    }
    if (du->mdu_tlv.type != 1)
        return;
    if (tlv_check(du, sizeof *du, &du->mdu_tlv, marker_info_tlv_template, true) != 0)
        return;
    du->mdu_tlv.type = 2;
    memcpy(du->mdu_eh, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    memcpy(du->mdu_eh + ETHER_ADDR_LEN, port->port_origlladdr, ETHER_ADDR_LEN);
    (void)agr_xmit_frame(ifp, owned.release());
}
