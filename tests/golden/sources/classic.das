Attributes {
    time {
        String units "days since 2000-01-01";
    }
    lat {
        String units "degrees_north";
    }
    lon {
        String units "degrees_east";
    }
    sst {
        String units "degC";
        Float32 _FillValue -999;
        time {
            String units "days since 2000-01-01";
        }
        lat {
            String units "degrees_north";
        }
        lon {
            String units "degrees_east";
        }
    }
    raw {
    }
    b {
        Int16 _FillValue -127;
        String zezavu_original_type "Int8";
    }
    s {
    }
    i {
    }
    f {
    }
    d {
    }
    scale {
    }
    names {
    }
    title {
    }
    NC_GLOBAL {
        String history "made by \"a\" test\\one";
        Int16 bytes -128, 127;
        Int16 short -300;
        Int32 ints 1, -2, 3;
        Float32 float 0.1;
        Float64 doubles 0.1, 1e+300;
    }
}
