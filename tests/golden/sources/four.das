Attributes {
    x {
    }
    y {
        String zezavu_original_type "Int64";
    }
    ub {
    }
    us {
        UInt16 max 65535;
    }
    ui {
    }
    big {
        String zezavu_original_type "UInt64";
    }
    words {
    }
    word {
    }
    g {
        String about "group";
        field {
            y {
                String zezavu_original_type "Int64";
            }
        }
    }
    NC_GLOBAL {
        String tags "one", "two \"2\"";
        Float64 exact 9007199254740992;
        String huge "9007199254740993";
        String zezavu_unserved "ragged_var: the variable-length type ragged has no NEV2 form";
    }
}
