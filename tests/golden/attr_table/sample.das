    String title "My \"data\"";
    Int32 count 1, 2, 3;
    lat%20lon {
        Float64 valid%20range -90, 90;
        Alias t title;
        inner {
            Url href "http://x/y?a=1&b=<2>";
            Byte b 255;
        }
        String a%3cb%26c "x";
    }
    Alias g2 lat%20lon;
    empty {
    }
