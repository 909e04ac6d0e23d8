"""velquin: CAN, CAN FD and LIN traffic from ASAM MDF 4 bus-logging files."""
